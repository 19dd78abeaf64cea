# Writes a C++ source that holds the four catalogue files' texts, so nothing is read from disk at
# run time. Run with -DLOCALES=<folder of en/ and nb/> -DOUTPUT=<file.cpp>.

set(delimiter "orbrand_toml")
set(rows "")
foreach(lang en nb)
  if(lang STREQUAL "en")
    set(value "Lang::En")
  else()
    set(value "Lang::Nb")
  endif()
  foreach(file app daemon)
    set(path "${LOCALES}/${lang}/${file}.toml")
    file(READ "${path}" text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${path} contains the raw-string delimiter )${delimiter}\"")
    endif()
    string(APPEND rows "    {\"${file}\", ${value}, R\"${delimiter}(${text})${delimiter}\"},\n")
  endforeach()
endforeach()

file(WRITE "${OUTPUT}.tmp"
  "// Generated from locales/*/*.toml at build time; edit those files instead.\n"
  "#include \"orbrand_i18n/catalogues.hpp\"\n\n"
  "namespace orbrand_i18n {\n\n"
  "namespace {\n"
  "constexpr CatalogueFile files[] = {\n"
  "${rows}"
  "};\n"
  "}  // namespace\n\n"
  "std::span<const CatalogueFile> catalogue_files() noexcept { return files; }\n\n"
  "}  // namespace orbrand_i18n\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
