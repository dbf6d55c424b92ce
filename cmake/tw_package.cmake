# Installing and packaging the two libraries. Each library is one install component that
# holds everything a host developer builds against: the shared library with its soname
# links, the public header, a pkg-config file and a CMake package configuration, so that
# find_package(<library>) gives the imported target tarnwick::<library without "tarnwick-">.
# CPack turns each component into a .deb of its own (see tw_package_debian).
include(CMakePackageConfigHelpers)

set(TW_PACKAGE_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

# Installs target (a shared library with a PUBLIC_HEADER) as component target.
# pc_template: a pkg-config template; @TW_INSTALL_PREFIX@ in it becomes the prefix the files
# are installed under (cmake --install --prefix, or /usr in a .deb), the other @VARS@ are
# filled at configure time.
function(tw_install_library target pc_template)
    string(REGEX REPLACE "^tarnwick-" "" short ${target})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${short})
    add_library(tarnwick::${short} ALIAS ${target})
    set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})

    # The runtime component holds the versioned library; <target>-dev what a developer
    # builds against (the unversioned link, the header, pkg-config and CMake files).
    install(TARGETS ${target} EXPORT ${target}-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${target}
            NAMELINK_COMPONENT ${target}-dev
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${target}-dev)
    install(EXPORT ${target}-targets NAMESPACE tarnwick:: DESTINATION ${cmakedir}
        COMPONENT ${target}-dev)
    # Debian keeps the licence of each package in its copyright file.
    foreach(component ${target} ${target}-dev)
        string(REGEX REPLACE "^tarnwick-" "libtarnwick-" pkg ${component})
        if(component STREQUAL target)
            set(pkg ${pkg}1)
        endif()
        install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg}
            RENAME copyright COMPONENT ${component})
    endforeach()

    set(TW_PACKAGE ${target})
    configure_package_config_file(${TW_PACKAGE_TEMPLATES}/tw-config.cmake.in
        ${CMAKE_CURRENT_BINARY_DIR}/${target}-config.cmake INSTALL_DESTINATION ${cmakedir})
    write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${target}-config-version.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}-config.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/${target}-config-version.cmake
        DESTINATION ${cmakedir} COMPONENT ${target}-dev)

    # The prefix is only known when installing: cmake --install --prefix may differ from the
    # configured one, and a .deb is staged under DESTDIR with the prefix /usr.
    set(staged ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc.in)
    set(written ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${target}.pc)
    set(TW_INSTALL_PREFIX "@TW_INSTALL_PREFIX@")
    configure_file(${pc_template} ${staged} @ONLY)
    install(CODE "
        file(READ \"${staged}\" tw_pc)
        string(REPLACE \"@TW_INSTALL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" tw_pc \"\${tw_pc}\")
        file(WRITE \"${written}\" \"\${tw_pc}\")"
        COMPONENT ${target}-dev)
    install(FILES ${written} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT ${target}-dev)
endfunction()

# Two .deb files per library: cpack -G DEB in the build directory writes
# libtarnwick-email-static1 (the shared library) and libtarnwick-email-static-dev (headers,
# pkg-config and CMake files), and the same pair for the reader. Mbed TLS is linked into the
# library, so the packages depend only on what Debian 12 ships (libc, libstdc++, libcrypt).
function(tw_package_debian)
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME tarnwick)
    set(CPACK_PACKAGE_VENDOR "Tarnwick")
    set(CPACK_PACKAGE_CONTACT "Tarnwick developers <tarnwick@localhost.invalid>"
        CACHE STRING "Maintainer field of the .deb packages")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL tarnwick-email-static tarnwick-email-static-dev
        tarnwick-mail-reader tarnwick-mail-reader-dev)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(version "${PROJECT_VERSION}")
    foreach(lib email-static mail-reader)
        string(TOUPPER "TARNWICK-${lib}" up)
        set(CPACK_DEBIAN_${up}_PACKAGE_NAME libtarnwick-${lib}1)
        set(CPACK_DEBIAN_${up}-DEV_PACKAGE_NAME libtarnwick-${lib}-dev)
        set(CPACK_DEBIAN_${up}-DEV_PACKAGE_SECTION libdevel)
        set(CPACK_DEBIAN_${up}-DEV_PACKAGE_DEPENDS "libtarnwick-${lib}1 (= ${version})")
    endforeach()
    string(CONCAT CPACK_COMPONENT_TARNWICK-EMAIL-STATIC_DESCRIPTION
        "Embeddable mail server library\n"
        "SMTP with STARTTLS and AUTH, maildir delivery with filters, an outbound\n"
        "queue, DKIM signing and IMAP, run on the library's own threads inside the\n"
        "host process.")
    string(CONCAT CPACK_COMPONENT_TARNWICK-EMAIL-STATIC-DEV_DESCRIPTION
        "Embeddable mail server library (development files)\n"
        "The C header, a pkg-config file and a CMake package configuration for\n"
        "libtarnwick-email-static.")
    string(CONCAT CPACK_COMPONENT_TARNWICK-MAIL-READER_DESCRIPTION
        "Read-only JSON queries over a maildir tree\n"
        "Accounts, listings, searches and decoded messages as JSON.")
    string(CONCAT CPACK_COMPONENT_TARNWICK-MAIL-READER-DEV_DESCRIPTION
        "Read-only JSON queries over a maildir tree (development files)\n"
        "The C header, a pkg-config file and a CMake package configuration for\n"
        "libtarnwick-mail-reader.")
    include(CPack)
endfunction()
