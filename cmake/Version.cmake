# The one version number of the product is project(VERSION) in CMakeLists.txt: the version block
# of every binary, the extension's info tip and the installer's product version come from it.
set(TARVEN_PRODUCT "Tarven NSE")
set(TARVEN_COMPANY "Tarven")
set(TARVEN_COPYRIGHT "Copyright (C) 2026 Tarven")

set(TARVEN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${TARVEN_GENERATED_DIR}/tarven_version.h @ONLY)
# The resource compiler and the compiler find tarven_version.h there.
include_directories(${TARVEN_GENERATED_DIR})

# Gives `target` its version block: tarven_version_resource(target FILE name DESCRIPTION text
# [INTERNAL name] TYPE VFT_DLL|VFT_APP).
function(tarven_version_resource target)
  cmake_parse_arguments(ARG "" "FILE;DESCRIPTION;INTERNAL;TYPE" "" ${ARGN})
  set(TARVEN_VERSION_FILE ${ARG_FILE})
  set(TARVEN_VERSION_DESCRIPTION ${ARG_DESCRIPTION})
  set(TARVEN_VERSION_TYPE ${ARG_TYPE})
  if(ARG_INTERNAL)
    set(TARVEN_VERSION_INTERNAL ${ARG_INTERNAL})
  else()
    set(TARVEN_VERSION_INTERNAL ${target})
  endif()
  set(rc ${TARVEN_GENERATED_DIR}/${target}_version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
