// qesh_compress: turns plain text files into the compressed byte arrays that
// upnp/stored_texts.cc keeps, so the stored texts can be regenerated after an
// edit. Usage: qesh_compress NAME FILE [NAME FILE ...] > fragment.cc
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "upnp/compression.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s NAME FILE [NAME FILE ...]\n", argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i + 1]);
      return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string plain = buffer.str();
    const std::string packed = QeshCompress(plain);
    char* check = QeshDecompress(reinterpret_cast<const unsigned char*>(packed.data()),
                                 static_cast<int>(packed.size()), static_cast<int>(plain.size()));
    if (check == nullptr || plain.compare(0, plain.size(), check, plain.size()) != 0) {
      std::fprintf(stderr, "%s: %s does not decode back\n", argv[0], argv[i + 1]);
      std::free(check);
      return 1;
    }
    std::free(check);
    std::printf("// %zu bytes, %zu plain\nconst unsigned char %s[] = {", packed.size(), plain.size(),
                argv[i]);
    for (size_t k = 0; k < packed.size(); ++k) {
      std::printf("%s0x%02x,", k % 16 == 0 ? "\n    " : " ",
                  static_cast<unsigned char>(packed[k]));
    }
    std::printf("\n};\nconst int %s_plain_length = %zu;\n\n", argv[i], plain.size());
  }
  return 0;
}
