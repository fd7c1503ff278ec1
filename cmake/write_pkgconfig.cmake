# Run at install time (install(CODE) includes it): writes the pkg-config
# file for the prefix being installed into, which `cmake --install --prefix`
# may have changed since configuring. Folders under the prefix are written
# as ${prefix}/..., the way the system's own .pc files read.
foreach(dir LIBDIR INCLUDEDIR PROVIDERDIR)
    if(NOT IS_ABSOLUTE "${Z3D_PC_${dir}}")
        set(Z3D_PC_${dir} "\${prefix}/${Z3D_PC_${dir}}")
    endif()
endforeach()
configure_file("${Z3D_PC_INPUT}" "${Z3D_PC_OUTPUT}" @ONLY)
