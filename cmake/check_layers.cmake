# cmake -DROOT=<tree> -DCORE=<core dir> -P check_layers.cmake
# Checks the include arrows between the layers: protocol <- format <- core <-
# desktop, automerge beside them depending on nothing of ours but base, the
# small programs never reaching the core, and no layer above the core
# including one of its private headers (those sit beside the core's sources
# and change with them; the layers above see the core only through
# core/include). Fails naming every offending include.
cmake_minimum_required(VERSION 3.25)
foreach(_v ROOT CORE)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "check_layers: ${_v} is not set")
  endif()
endforeach()

# <layer directory> <include prefixes it must not use>
set(_forbidden_base "protocol/;automerge/;kelo_format/;kelo_core/;desktop/")
set(_forbidden_protocol "automerge/;kelo_format/;kelo_core/;desktop/")
set(_forbidden_automerge "protocol/;kelo_format/;kelo_core/;desktop/")
set(_forbidden_format "kelo_core/;desktop/")
set(_forbidden_theme-validator "kelo_format/;kelo_core/;desktop/")
set(_forbidden_core "desktop/")
set(_forbidden_mcp "kelo_core/;kelo_format/")
set(_forbidden_clipper-host "kelo_core/;kelo_format/")
set(_forbidden_cli "kelo_core/;kelo_format/;desktop/;mcp/")
set(_forbidden_desktop "")
set(_above_core desktop mcp clipper-host cli)

set(_bad "")
foreach(_layer base protocol automerge format theme-validator core desktop mcp clipper-host cli)
  if(NOT IS_DIRECTORY "${ROOT}/${_layer}")
    continue()
  endif()
  file(GLOB_RECURSE _files "${ROOT}/${_layer}/*.cpp" "${ROOT}/${_layer}/*.hpp" "${ROOT}/${_layer}/*.h")
  foreach(_f ${_files})
    file(STRINGS "${_f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    get_filename_component(_dir "${_f}" DIRECTORY)
    file(RELATIVE_PATH _rel "${ROOT}" "${_f}")
    foreach(_line ${_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _inc "${_line}")
      foreach(_prefix ${_forbidden_${_layer}})
        string(FIND "${_inc}" "${_prefix}" _at)
        if(_at EQUAL 0)
          list(APPEND _bad "${_rel}: ${_inc} (${_layer} must not use ${_prefix})")
        endif()
      endforeach()
      if(NOT _layer IN_LIST _above_core)
        continue()
      endif()
      # The layer's own headers: beside the file, or under its include/ or src/.
      if(EXISTS "${_dir}/${_inc}" OR EXISTS "${ROOT}/${_layer}/include/${_inc}"
         OR EXISTS "${ROOT}/${_layer}/src/${_inc}")
        continue()
      endif()
      if(EXISTS "${CORE}/src/${_inc}" OR (_inc MATCHES "^kelo_core/" AND NOT EXISTS "${CORE}/include/${_inc}"
                                             AND NOT EXISTS "${CORE}/testing/include/${_inc}"))
        list(APPEND _bad "${_rel}: ${_inc} (a private core header)")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "includes against the layering:\n  ${_text}")
endif()
message(STATUS "every include follows the layering")
