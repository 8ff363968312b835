# Hardening of the release builds, as Debian hardens its own packages:
# fortified libc calls, stack canaries, read-only relocations bound at start
# and a position-independent executable on Linux; address-space layout
# randomisation and a non-executable stack on Windows. The sanitizer and
# fuzzer builds turn it off: they bring their own checks.
option(CODE2OPTION_HARDEN "Harden the binaries as Debian packages are" ON)

if(CODE2OPTION_HARDEN)
  if(WIN32)
    # mingw's linker has no -z; these are its names for the same ideas.
    add_link_options(LINKER:--dynamicbase,--nxcompat,--high-entropy-va)
  else()
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(-fstack-protector-strong)
    # Fortification needs the optimiser; without it the compiler warns.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
    add_link_options(LINKER:-z,relro LINKER:-z,now)
  endif()
endif()
