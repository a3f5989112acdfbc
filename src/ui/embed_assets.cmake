# Turns every file under DIR into a C++ source (OUT) whose function FUNCTION
# returns the table of those files (names relative to DIR, sorted, with their
# bytes and content types). Run as: cmake -DDIR=... -DOUT=... -DFUNCTION=... -P
# embed_assets.cmake
if(NOT DIR OR NOT OUT OR NOT FUNCTION)
  message(FATAL_ERROR "embed_assets.cmake needs DIR, OUT and FUNCTION")
endif()

set(files "")
if(EXISTS "${DIR}")
  file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
endif()
list(SORT files)

set(body "// Generated from ${DIR}; do not edit.\n#include \"ui/assets.hpp\"\n\nnamespace vumo::ui {\nnamespace {\n\n")
set(rows "")
set(index 0)
foreach(name IN LISTS files)
  get_filename_component(base "${name}" NAME)
  # Editor and system leftovers are not part of the front end.
  if(base MATCHES "^\\.")
    continue()
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "front-end file name not embeddable: ${name}")
  endif()
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    string(APPEND rows "    {\"${name}\", ContentTypeFor(\"${name}\"), {}},\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const std::uint8_t kFile${index}[${size}] = {${bytes}};\n")
    string(APPEND rows "    {\"${name}\", ContentTypeFor(\"${name}\"), {kFile${index}, ${size}}},\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

if(rows STREQUAL "")
  string(APPEND body "}  // namespace\n\nAssetTable ${FUNCTION}() { return {}; }\n\n}  // namespace vumo::ui\n")
else()
  string(APPEND body "\nconst Asset kAssets[] = {\n${rows}};\n\n}  // namespace\n\n")
  string(APPEND body "AssetTable ${FUNCTION}() { return kAssets; }\n\n}  // namespace vumo::ui\n")
endif()

file(WRITE "${OUT}" "${body}")
