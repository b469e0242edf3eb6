# Writes OUT, a source file holding the PEM bundle IN as one string.
file(READ ${IN} pem)
string(FIND "${pem}" ")pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} cannot be embedded as a raw string")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include \"api/ca_bundle.h\"\n\nnamespace agent::api {\nnamespace {\nconstexpr char kPem[] = R\"pem(${pem})pem\";\n}\n\nstd::string_view builtin_root_certificates() { return {kPem, sizeof kPem - 1}; }\n\n}  // namespace agent::api\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
