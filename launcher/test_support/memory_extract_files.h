// The extraction's file edge over a MemoryUpdaterFs, so that staging code can be tested with the
// same in-memory disk the transaction's tests use. A file's bytes reach the disk when it is
// closed or flushed.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "memory_updater_fs.h"
#include "net/update_extract.h"

namespace varnel2::launcher::test_support {

class MemoryExtractFiles final : public ExtractFiles {
 public:
  explicit MemoryExtractFiles(MemoryUpdaterFs& fs) : fs_(fs) {}

  std::unique_ptr<Reader> openRead(const std::string& path) override {
    std::optional<Bytes> bytes = fs_.readCapped(path, 1u << 30);
    if (!bytes) throw UpdaterFsError("absent: " + path, 2);
    return std::make_unique<MemReader>(std::move(*bytes));
  }
  void makeDirectory(const std::string& path) override { fs_.createDirectoryIfAbsent(path); }
  std::unique_ptr<Writer> createFile(const std::string& path) override {
    fs_.addFile(path, {});
    return std::make_unique<MemWriter>(fs_, path);
  }
  void deleteFile(const std::string& path) noexcept override {
    try {
      fs_.deleteEntity(path);
    } catch (...) {
    }
  }

 private:
  class MemReader final : public Reader {
   public:
    explicit MemReader(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() override { return bytes_.size(); }
    std::size_t read(std::uint8_t* into, std::size_t n) override {
      const std::size_t k = std::min(n, bytes_.size() - at_);
      std::copy_n(bytes_.data() + at_, k, into);
      at_ += k;
      return k;
    }

   private:
    Bytes bytes_;
    std::size_t at_ = 0;
  };
  class MemWriter final : public Writer {
   public:
    MemWriter(MemoryUpdaterFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    void write(const std::uint8_t* data, std::size_t n) override {
      bytes_.append(reinterpret_cast<const char*>(data), n);
    }
    void flushToDisk() override { fs_.addFile(path_, bytes_); }
    void close() override {
      if (!closed_) fs_.addFile(path_, bytes_);
      closed_ = true;
    }

   private:
    MemoryUpdaterFs& fs_;
    std::string path_;
    Bytes bytes_;
    bool closed_ = false;
  };

  MemoryUpdaterFs& fs_;
};

}  // namespace varnel2::launcher::test_support
