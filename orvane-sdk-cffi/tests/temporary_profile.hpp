// A fresh user profile in a temporary folder whose name is not ASCII, for the
// tests of the folders the library takes from the platform: the local
// application-data and documents folders on Windows (redirected through the
// user's shell-folder registry values, which the known-folder calls read),
// HOME and the XDG user-directory file elsewhere. Everything is put back and
// removed when the object goes.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane::cffi::test {

namespace fs = std::filesystem;

/// The name every temporary profile folder ends with.
inline constexpr char8_t kNonAsciiName[] = u8"Überfahrt-東京-ñ";

#ifdef _WIN32

/// One value of the user's shell-folder keys, kept as it was (or as absent)
/// and written back on destruction.
class ShellFolderValue {
 public:
  ShellFolderValue(const wchar_t* key, const wchar_t* name) : key_(key), name_(name) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, key_, name_, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) ==
        ERROR_SUCCESS) {
      std::vector<BYTE> data(size);
      if (::RegGetValueW(HKEY_CURRENT_USER, key_, name_, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size) ==
          ERROR_SUCCESS) {
        data.resize(size);
        saved_ = Saved{type, std::move(data)};
      }
    }
  }
  ~ShellFolderValue() {
    if (saved_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, key_, name_, saved_->type, saved_->data.data(),
                        static_cast<DWORD>(saved_->data.size()));
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key_, name_);
    }
  }
  ShellFolderValue(const ShellFolderValue&) = delete;
  ShellFolderValue& operator=(const ShellFolderValue&) = delete;

  void set(const fs::path& folder) const {
    const std::wstring text = folder.wstring();
    const LSTATUS status = ::RegSetKeyValueW(HKEY_CURRENT_USER, key_, name_, REG_EXPAND_SZ, text.c_str(),
                                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    EXPECT_EQ(status, ERROR_SUCCESS);
  }

 private:
  struct Saved {
    DWORD type;
    std::vector<BYTE> data;
  };
  const wchar_t* key_;
  const wchar_t* name_;
  std::optional<Saved> saved_;
};

#else

/// One environment variable, put back (or unset again) on destruction.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~SavedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

#endif

class TemporaryProfile {
 public:
  TemporaryProfile() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("orvane-profile-" + std::to_string(random()) + "-");
    root_ += fs::path(kNonAsciiName);
    fs::create_directories(documents());
#ifdef _WIN32
    // The known-folder calls refuse a folder that does not exist.
    fs::create_directories(local_app_data());
    for (auto& value : local_app_data_) value.set(local_app_data());
    for (auto& value : personal_) value.set(documents());
#else
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(root_ / ".config");
    std::ofstream(root_ / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
#endif
  }
  ~TemporaryProfile() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TemporaryProfile(const TemporaryProfile&) = delete;
  TemporaryProfile& operator=(const TemporaryProfile&) = delete;

  const fs::path& root() const { return root_; }
  fs::path documents() const { return root_ / "Documents"; }
  /// Where the library must put its log file in this profile.
  fs::path log_directory() const {
#ifdef _WIN32
    return local_app_data() / "orvane" / "sdk" / "cache";
#else
    return root_ / ".cache" / "sdk";
#endif
  }

#ifdef _WIN32
  fs::path local_app_data() const { return root_ / "AppData" / "Local"; }
  /// Points the local application-data folder somewhere else.
  void set_local_app_data(const fs::path& folder) {
    for (auto& value : local_app_data_) value.set(folder);
  }
  /// Points the documents folder somewhere else.
  void set_documents(const fs::path& folder) {
    for (auto& value : personal_) value.set(folder);
  }
#endif

 private:
#ifdef _WIN32
  static constexpr const wchar_t* kUserShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr const wchar_t* kShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  // Both keys: the system keeps the expanded paths in the second one.
  ShellFolderValue local_app_data_[2] = {{kUserShellFolders, L"Local AppData"}, {kShellFolders, L"Local AppData"}};
  ShellFolderValue personal_[2] = {{kUserShellFolders, L"Personal"}, {kShellFolders, L"Personal"}};
#else
  SavedVariable home_{"HOME"};
  SavedVariable cache_home_{"XDG_CACHE_HOME"};
  SavedVariable config_home_{"XDG_CONFIG_HOME"};
#endif
  fs::path root_;
};

}  // namespace orvane::cffi::test
