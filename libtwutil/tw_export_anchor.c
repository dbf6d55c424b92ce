/* The shared library's own object: its code comes whole from the internal archive. */
typedef int tw_export_anchor_unused;
