// Writes a property area in the single-file layout that Android's init makes
// at /dev/__properties__ on a device before property contexts were split,
// and that bionic's start-up maps when that path is a regular file:
//
//   property_area OUT NAME=VALUE...
//
// The file is a 128-byte header (bytes used, serial, magic, version, 28
// reserved words), then the data: a trie of name nodes, one for each
// dot-separated part of a name, whose siblings form a binary tree ordered by
// length and then by the bytes of the part, and one record for each
// property (serial with the value's length in its top byte, a 92-byte value,
// the name).  Every offset counts from the start of the data, whose first
// node is the root, followed by the reserved block that a writer copies a
// value into while it changes.  Nodes are added as bionic's writer adds
// them, so the file is the one it would make from the same properties in the
// same order.  The owner and mode the reader insists on (0:0, no write for
// group or others) are the caller's to set.
//
// Exits 0 with the file written; 2, writing nothing, for a usage error, a
// name with an empty part, a name given twice or a value too long for the 92-byte field.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x504f5250;
constexpr uint32_t kVersion = 0xfc6ed0ab;
constexpr size_t kHeaderSize = 128;
constexpr size_t kValueMax = 92;  // with its terminating NUL
// prop_bt: name length, property, left, right, children, then the name.
constexpr size_t kNodeSize = 5 * sizeof(uint32_t);
enum NodeField : size_t { kNameLength = 0, kProperty = 1, kLeft = 2, kRight = 3, kChildren = 4 };
// prop_info: serial and value, then the name.
constexpr size_t kRecordSize = sizeof(uint32_t) + kValueMax;

class Area {
 public:
  Area() {
    allocate(kNodeSize);  // the root, offset 0
    allocate(kValueMax);  // the dirty backup area
  }

  // Fails where NAME is there already.
  bool add(const std::string& name, const std::string& value) {
    uint32_t node = 0;
    size_t start = 0;
    for (;;) {
      const size_t dot = name.find('.', start);
      const std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      node = child(node, part);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (get(field(node, kProperty)) != 0) return false;
    const uint32_t record = allocate(kRecordSize + name.size() + 1);
    put(record, static_cast<uint32_t>(value.size()) << 24);
    std::memcpy(&data_[record + sizeof(uint32_t)], value.data(), value.size());
    std::memcpy(&data_[record + kRecordSize], name.data(), name.size());
    put(field(node, kProperty), record);
    return true;
  }

  std::vector<unsigned char> file() const {
    std::vector<unsigned char> out(kHeaderSize, 0);
    const uint32_t header[] = {static_cast<uint32_t>(data_.size()), 0, kMagic, kVersion};
    std::memcpy(out.data(), header, sizeof(header));
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }

 private:
  uint32_t allocate(size_t size) {
    const auto offset = static_cast<uint32_t>(data_.size());
    data_.resize(data_.size() + ((size + 3) & ~size_t{3}), 0);
    return offset;
  }
  uint32_t get(uint32_t offset) const {
    uint32_t word;
    std::memcpy(&word, &data_[offset], sizeof(word));
    return word;
  }
  void put(uint32_t offset, uint32_t word) { std::memcpy(&data_[offset], &word, sizeof(word)); }
  uint32_t field(uint32_t node, NodeField which) const {
    return node + static_cast<uint32_t>(which * sizeof(uint32_t));
  }

  // The child of PARENT named PART, added where missing: the children's
  // binary tree is searched from PARENT's children field, shorter parts to
  // the left, then smaller bytes.
  uint32_t child(uint32_t parent, const std::string& part) {
    uint32_t link = field(parent, kChildren);
    for (;;) {
      const uint32_t node = get(link);
      if (node == 0) {
        const uint32_t added = allocate(kNodeSize + part.size() + 1);
        put(field(added, kNameLength), static_cast<uint32_t>(part.size()));
        std::memcpy(&data_[added + kNodeSize], part.data(), part.size());
        put(link, added);
        return added;
      }
      const uint32_t length = get(field(node, kNameLength));
      int order = part.size() < length ? -1 : part.size() > length ? 1 : 0;
      if (order == 0) order = std::strncmp(part.c_str(), reinterpret_cast<const char*>(&data_[node + kNodeSize]), length);
      if (order == 0) return node;
      link = field(node, order < 0 ? kLeft : kRight);
    }
  }

  std::vector<unsigned char> data_;
};

bool validName(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  return name.find("..") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT NAME=VALUE...\n", argv[0]);
    return 2;
  }
  Area area;
  for (int i = 2; i < argc; ++i) {
    const std::string property = argv[i];
    const size_t equals = property.find('=');
    const std::string name = property.substr(0, equals);
    if (equals == std::string::npos || !validName(name)) {
      std::fprintf(stderr, "property_area: '%s' is no NAME=VALUE with a name of non-empty parts\n", argv[i]);
      return 2;
    }
    const std::string value = property.substr(equals + 1);
    if (value.size() >= kValueMax) {
      std::fprintf(stderr, "property_area: the value of %s is longer than %zu bytes\n", name.c_str(),
                   kValueMax - 1);
      return 2;
    }
    if (!area.add(name, value)) {
      std::fprintf(stderr, "property_area: %s is given twice\n", name.c_str());
      return 2;
    }
  }
  const std::vector<unsigned char> bytes = area.file();
  const std::string temporary = std::string(argv[1]) + ".new";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) {
    std::perror(temporary.c_str());
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
