// The audit record's readers and writers, made from the records' descriptions in this one file.

#include "orbrand_engine/proof.hpp"

namespace orbrand_engine::proof {

std::string payload_text(const ProofContent& content) { return base::json::write_pretty(content); }

std::string file_text(const ProofFile& file) { return base::json::write_pretty(file) + "\n"; }

base::Result<ProofFile> read_file(std::string_view text) { return base::json::read<ProofFile>(text); }

base::Result<ProofContent> read_content(std::string_view text) { return base::json::read<ProofContent>(text); }

}  // namespace orbrand_engine::proof
