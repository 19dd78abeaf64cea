// The audit record's readers and writers, made from the records' descriptions in this one file.

#include "orbrand_engine/proof.hpp"

namespace orbrand_engine::proof {

std::string payload_text(const ProofContent& content) { return base::json::write_pretty(content); }

// The file's shape is fixed, so it is laid out here rather than by re-indenting its compact text:
// that pass would walk the whole escaped payload once more, and a period's payload can be large.
std::string file_text(const ProofFile& file) {
  std::string out;
  out.reserve(file.payload.size() + file.payload.size() / 8 + 256);
  out += "{\n  \"orbrand_proof\": ";
  out += std::to_string(file.orbrand_proof);
  out += ",\n  \"payload\": ";
  base::json::write_to(out, file.payload);
  out += ",\n  \"signature\": {\n    \"key\": ";
  base::json::write_to(out, file.signature.key);
  out += ",\n    \"sig\": ";
  base::json::write_to(out, file.signature.sig);
  out += "\n  }\n}\n";
  return out;
}

base::Result<ProofFile> read_file(std::string_view text) { return base::json::read<ProofFile>(text); }

base::Result<ProofContent> read_content(std::string_view text) { return base::json::read<ProofContent>(text); }

}  // namespace orbrand_engine::proof
