# The linker: LLVM's lld where the compiler can use it (the Debian package
# lld), else the system default. Every test binary links the static
# libraries of the whole tree; lld links them in a fraction of the time
# GNU ld takes. Configure with -DDORRIK_LINKER=default to keep GNU ld, or
# name another linker the compiler's -fuse-ld= knows (gold, mold).

set(DORRIK_LINKER "auto" CACHE STRING "Linker: auto (lld where present), default, or a -fuse-ld= name")

if(DORRIK_LINKER STREQUAL "auto")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" DORRIK_HAVE_LLD)
  if(DORRIK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
elseif(NOT DORRIK_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${DORRIK_LINKER})
endif()
