# embed_bytes(PATH OUT_VAR SIZE_VAR): the bytes of the file at PATH as the text of a C array
# initialiser ("0x3c,0x21,...", sixteen to a line, which keeps a generated file readable in a
# diff) in OUT_VAR, and their number in SIZE_VAR.
function(embed_bytes path out_var size_var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # CMake's regular expressions have no {16}.
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()
