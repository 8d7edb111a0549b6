# cmake -DOUT=<file.cpp> -DROOT=<folder> -DFUNCTION=<name> -DSCRIPT=<page script path> -P embed.cmake
# Writes a source file holding every file below ROOT as a byte array, and a function that
# returns them as the page's AssetTable.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(body "// Generated from ${ROOT}; do not edit.\n#include \"vumo/platform/page.hpp\"\n\nnamespace {\n")
set(entries "")
set(i 0)
foreach(f ${files})
  file(READ ${ROOT}/${f} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file_${i}[] = {${bytes}};\n")
  string(APPEND entries "      {\"/${f}\", std::span<const unsigned char>(file_${i}, sizeof file_${i})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nnamespace vumo::platform {\n\nAssetTable ${FUNCTION}() {\n")
string(APPEND body "  return AssetTable({\n${entries}  }, \"${SCRIPT}\");\n}\n\n}  // namespace vumo::platform\n")
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
