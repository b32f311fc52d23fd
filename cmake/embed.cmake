# Turns the PEM files of the built-in TLS identity into a C++ source file.
function(vornax_embed_identity out)
  foreach(name ca cert key)
    set(path "${VORNAX_IDENTITY_DIR}/${name}.pem")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "TLS identity file missing: ${path}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    file(READ "${path}" content)
    # A raw string literal keeps the PEM text byte for byte.
    set(PEM_${name} "${content}")
  endforeach()
  configure_file("${CMAKE_SOURCE_DIR}/src/main/identity_data.cpp.in" "${out}" @ONLY)
endfunction()
