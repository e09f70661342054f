cmake_minimum_required(VERSION 3.25)
# Turns every file of the templates folder into a byte array of one generated
# C++ source, so the program carries its pages and needs no files beside it.
# Files are named "<id>_<anything>.<ext>"; the id is the resource id that the
# page handlers ask for. Run in script mode: -DSOURCE_DIR=... -DOUTPUT=...
file(GLOB template_files LIST_DIRECTORIES false "${SOURCE_DIR}/*")
list(SORT template_files)
set(arrays "")
set(entries "")
set(seen_ids "")
foreach(path IN LISTS template_files)
  get_filename_component(name "${path}" NAME)
  if(NOT name MATCHES "^([0-9]+)_")
    continue()
  endif()
  set(id "${CMAKE_MATCH_1}")
  if(id IN_LIST seen_ids)
    message(FATAL_ERROR "Two templates share the id ${id}: ${name}")
  endif()
  list(APPEND seen_ids "${id}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "alignas(16) static const char kTemplate${id}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {${id}, kTemplate${id}, ${size}, \"${name}\"},\n")
endforeach()
set(content "// Generated from server/web/templates at build time; do not edit.
#include \"server/web/templates.h\"

namespace voxal {
namespace {
${arrays}}  // namespace

const EmbeddedTemplate kEmbeddedTemplates[] = {
${entries}    {0, nullptr, 0, nullptr},
};

}  // namespace voxal
")
# Rewrite only on change, so an unrelated build does not recompile the data.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
