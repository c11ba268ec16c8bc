# Writes a C++ source holding the bytes of INPUT as tolvin::api::embedded::<SYMBOL> and
# <SYMBOL>Size. Run as: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P embed_file.cmake
include(${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)
embed_bytes("${INPUT}" bytes size)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace tolvin::api::embedded {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}Size;\n"
  "const unsigned char ${SYMBOL}[] = {\n${bytes}\n0x00};\n"
  "const std::size_t ${SYMBOL}Size = ${size};\n"
  "}  // namespace tolvin::api::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
