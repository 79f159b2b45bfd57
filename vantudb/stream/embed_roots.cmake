# Writes the PEM text of every root certificate in ROOTS_DIR as one C++ raw string literal.
file(GLOB_RECURSE certs "${ROOTS_DIR}/*.crt")
list(SORT certs)
set(text "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" pem)
  string(APPEND text "${pem}")
endforeach()
file(WRITE "${OUTPUT}" "R\"quarvelroots(${text})quarvelroots\"\n")
