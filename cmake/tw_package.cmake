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

    install(TARGETS ${target} EXPORT ${target}-targets COMPONENT ${target}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    install(EXPORT ${target}-targets NAMESPACE tarnwick:: DESTINATION ${cmakedir}
        COMPONENT ${target})

    set(TW_PACKAGE ${target})
    configure_package_config_file(${TW_PACKAGE_TEMPLATES}/tw-config.cmake.in
        ${CMAKE_CURRENT_BINARY_DIR}/${target}-config.cmake INSTALL_DESTINATION ${cmakedir})
    write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${target}-config-version.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}-config.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/${target}-config-version.cmake
        DESTINATION ${cmakedir} COMPONENT ${target})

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
        COMPONENT ${target})
    install(FILES ${written} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${target})
endfunction()

# One .deb per library component: cpack -G DEB in the build directory writes
# libtarnwick-email-static_<version>_<arch>.deb and libtarnwick-mail-reader_<...>.deb.
function(tw_package_debian)
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME tarnwick)
    set(CPACK_PACKAGE_VENDOR "Tarnwick")
    set(CPACK_PACKAGE_CONTACT "Tarnwick developers <tarnwick@localhost.invalid>"
        CACHE STRING "Maintainer field of the .deb packages")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL tarnwick-email-static tarnwick-mail-reader)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
    # Dependencies (libc, libstdc++, Mbed TLS) come from the libraries' own DT_NEEDED entries.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_TARNWICK-EMAIL-STATIC_PACKAGE_NAME libtarnwick-email-static)
    set(CPACK_DEBIAN_TARNWICK-MAIL-READER_PACKAGE_NAME libtarnwick-mail-reader)
    string(CONCAT CPACK_COMPONENT_TARNWICK-EMAIL-STATIC_DESCRIPTION
        "Embeddable mail server library\n"
        "SMTP with STARTTLS and AUTH, maildir delivery with filters, an outbound\n"
        "queue, DKIM signing and IMAP, run on one server thread inside the host\n"
        "process. Holds the shared library, its C header, a pkg-config file and a\n"
        "CMake package configuration.")
    string(CONCAT CPACK_COMPONENT_TARNWICK-MAIL-READER_DESCRIPTION
        "Read-only JSON queries over a maildir tree\n"
        "Accounts, listings, searches and decoded messages as JSON. Holds the shared\n"
        "library, its C header, a pkg-config file and a CMake package configuration.")
    include(CPack)
endfunction()
