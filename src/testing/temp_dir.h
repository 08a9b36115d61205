#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tovra::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. path() is canonical.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovra-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = std::filesystem::canonical(p ? p : "/nonexistent").string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace tovra::testing
