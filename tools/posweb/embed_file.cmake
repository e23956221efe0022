# SPDX-License-Identifier: MIT
# Writes a C++ source that holds the files of a folder, so that posweb carries
# its page in itself:
#   cmake -DDIR=folder -DOUTPUT=file.cpp -P embed_file.cmake
# Every file of the folder goes into one table, `web_files`
# (tools/posweb/web_files.h): the path it is served at ("/" for index.html,
# "/NAME" for the others), its content type and its bytes (with a final 0). A
# file whose name or kind the table has no place for stops the build, so
# nothing is served as what it is not.

function(hex_bytes file out_bytes out_size)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_size} "${size}" PARENT_SCOPE)
endfunction()

set(types_html "text/html; charset=utf-8")
set(types_mjs "text/javascript; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_png "image/png")
set(types_json "application/json")

file(GLOB files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(arrays "")
set(rows "")
set(count 0)
foreach(name IN LISTS files)
  if(IS_DIRECTORY "${DIR}/${name}")
    message(FATAL_ERROR "${DIR}/${name}: posweb serves no folders")
  endif()
  if(NOT name MATCHES "^[a-z0-9][a-z0-9_-]*\\.([a-z]+)$")
    message(FATAL_ERROR "${DIR}/${name}: not a name posweb serves (a-z, 0-9, _ and - and one extension)")
  endif()
  set(type "${types_${CMAKE_MATCH_1}}")
  if(NOT type)
    message(FATAL_ERROR "${DIR}/${name}: posweb knows no content type for .${CMAKE_MATCH_1}")
  endif()
  hex_bytes("${DIR}/${name}" bytes size)
  set(symbol "web_file_${count}")
  set(path "/${name}")
  if(name STREQUAL "index.html")
    set(path "/")
  endif()
  string(APPEND arrays "const unsigned char ${symbol}[] = {\n${bytes}0x00};\n\n")
  string(APPEND rows "    {\"${path}\", \"${type}\", ${symbol}, ${size}},\n")
  math(EXPR count "${count} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp"
  "// Generated from the files of web/ when the program is built; edit those instead.\n"
  "#include \"tools/posweb/web_files.h\"\n\n"
  "namespace {\n\n${arrays}}  // namespace\n\n"
  "extern const WebFile web_files[] = {\n${rows}};\n"
  "extern const std::size_t web_files_count = ${count};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
