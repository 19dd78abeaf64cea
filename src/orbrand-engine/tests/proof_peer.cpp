// A second process for the tests: checks the audit record in the file named by its argument with
// the process's own vault (ORBRAND_VAULT as set), without a store, and prints what this machine
// says of it: "this_mac true", "this_mac false", "this_mac absent", or "error: <message>".

#include <fstream>
#include <iostream>
#include <sstream>

#include "orbrand_engine/proof.hpp"
#include "orbrand_vault/vault.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto vault = orbrand_vault::default_vault();
  const auto verified = orbrand_engine::proof::verify(text.str(), nullptr, vault.get());
  if (!verified.ok()) {
    std::cout << "error: " << verified.error().to_string() << "\n";
    return 1;
  }
  std::cout << "this_mac " << (!verified->this_mac ? "absent" : *verified->this_mac ? "true" : "false") << "\n";
  return 0;
}
