# Hardened code and linking, as Debian builds its packages: stack protector
# and stack clash protection, position-independent executables, relocations
# made read-only once bound at start (RELRO with BIND_NOW), and the checked
# forms of the C library's buffer functions. _FORTIFY_SOURCE works only with
# optimisation, and the sanitizer builds check buffers their own way, so it
# is left out of those.
option(QORVEX_HARDENING "Build with the hardening flags of Debian packages" ON)
if(QORVEX_HARDENING)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND NOT QORVEX_FUZZ)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
endif()
