# Writes the C++ table of the libraries that PAGE loads from the CDN, which the console's "local"
# mode serves from the plug-in itself: for each, the page's address, its path relative to the page
# ("assets/<file name>"), its content type and, when BUILT_IN is ON, the bytes of that file from
# the npm package in NODE_MODULES. The bytes must be the very file the page pins: the package
# version must be the one in the address and the file's sha384 the page's integrity attribute,
# or the build fails.
# Run as: cmake -DPAGE=... -DNODE_MODULES=... -DOUTPUT=... -DBUILT_IN=ON|OFF -P console_assets.cmake
include(${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)

set(cdn "https://cdn.jsdelivr.net/npm/")

# Integrity attributes are base64; CMake hashes to hex. LENGTH is a multiple of six hex digits
# (a sha384 is 48 bytes), so no padding is needed.
function(hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(result "")
  string(LENGTH "${hex}" n)
  math(EXPR last "${n} - 6")
  foreach(i RANGE 0 ${last} 6)
    string(SUBSTRING "${hex}" ${i} 6 group)
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 digit)
      string(APPEND result "${digit}")
    endforeach()
  endforeach()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

file(READ "${PAGE}" page)
string(REGEX MATCHALL "(href|src)=\"https://cdn\\.jsdelivr\\.net/npm/[^\"]+\"[ \t\r\n]+integrity=\"sha384-[^\"]+\""
       tags "${page}")
if(NOT tags)
  message(FATAL_ERROR "${PAGE}: no CDN library with an integrity attribute found")
endif()

set(arrays "")
set(rows "")
set(index 0)
foreach(tag IN LISTS tags)
  string(REGEX MATCH "https://[^\"]+" url "${tag}")
  string(REGEX MATCH "sha384-[^\"]+" integrity "${tag}")
  string(REPLACE "${cdn}" "" ref "${url}")
  # name@version/file, the name possibly scoped (@scope/name)
  if(NOT ref MATCHES "^(@?[^@/]+(/[^@/]+)?)@([^/]+)/(.+)$")
    message(FATAL_ERROR "${PAGE}: cannot read package, version and file from ${url}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(version "${CMAKE_MATCH_3}")
  set(file_in_package "${CMAKE_MATCH_4}")
  get_filename_component(file_name "${file_in_package}" NAME)
  if(file_name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(file_name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    message(FATAL_ERROR "${PAGE}: no content type known for ${url}")
  endif()

  if(BUILT_IN)
    set(package_dir "${NODE_MODULES}/${name}")
    set(path "${package_dir}/${file_in_package}")
    if(NOT EXISTS "${path}" OR NOT EXISTS "${package_dir}/package.json")
      message(FATAL_ERROR "console library ${url}: ${path} is missing; run `npm ci` in the folder above "
                          "${NODE_MODULES} and configure again")
    endif()
    file(READ "${package_dir}/package.json" package_json)
    string(JSON have GET "${package_json}" version)
    if(NOT have STREQUAL version)
      message(FATAL_ERROR "console library ${url}: ${package_dir} holds ${name}@${have}, the page names "
                          "${name}@${version}")
    endif()
    file(SHA384 "${path}" hex)
    hex_to_base64("${hex}" digest)
    if(NOT "sha384-${digest}" STREQUAL integrity)
      message(FATAL_ERROR "console library ${url}: ${path} has sha384-${digest}, the page's integrity "
                          "attribute is ${integrity}")
    endif()
    embed_bytes("${path}" bytes size)
    string(APPEND arrays "const unsigned char kLibrary${index}[] = {\n${bytes}\n0x00};\n")
    set(data "kLibrary${index}, ${size}")
  else()
    set(data "nullptr, 0")
  endif()
  string(APPEND rows "    {\"${url}\", \"assets/${file_name}\", \"${type}\", ${data}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(BUILT_IN)
  set(origin "${PAGE} and the npm packages in ${NODE_MODULES}")
else()
  set(origin "${PAGE}, without the npm packages")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${origin} at build time; do not edit.\n"
  "#include \"api/console.hpp\"\n\n"
  "namespace tolvin::api::embedded {\n"
  "namespace {\n"
  "${arrays}"
  "}  // namespace\n"
  "extern const ConsoleLibrary kConsoleLibraries[];\n"
  "extern const std::size_t kConsoleLibraryCount;\n"
  "const ConsoleLibrary kConsoleLibraries[] = {\n${rows}};\n"
  "const std::size_t kConsoleLibraryCount = ${index};\n"
  "}  // namespace tolvin::api::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
