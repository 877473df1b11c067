# cmake -DLOCALES_DIR=... -DCODES=en-US,zh-CN,... -DOUT=file.cpp -P embed_locales.cmake
# Writes the string tables locales/<code>.json, in the order given, into a C++
# source as byte arrays behind localization::embedded_locale_bundles().
string(REPLACE "," ";" codes "${CODES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(code IN LISTS codes)
  file(READ "${LOCALES_DIR}/${code}.json" hex HEX)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    message(FATAL_ERROR "${LOCALES_DIR}/${code}.json is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kTable${index}[] = {\n    ${bytes}};\n")
  string(APPEND entries "    {\"${code}\", {reinterpret_cast<const char*>(kTable${index}), sizeof kTable${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from locales/*.json by cmake/embed_locales.cmake; do not edit.
#include \"localization/localization.hpp\"

namespace localization {
namespace {

${arrays}
const LocaleBundle kBundles[] = {
${entries}};

}  // namespace

std::span<const LocaleBundle> embedded_locale_bundles() noexcept { return kBundles; }

}  // namespace localization
")
file(WRITE "${OUT}" "${text}")
