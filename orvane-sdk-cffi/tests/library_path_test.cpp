// The library's own path on Windows, asked of a DLL that holds the same
// platform code and that the test copies into folders of its own and loads
// from there: a plain name, a non-ASCII one, and one longer than MAX_PATH (the
// name no longer fits the first buffer). A calibration file beside the DLL is
// found through that path.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using LibraryPathFn = int (*)(char*, std::size_t);
using CalibrationFileFn = int (*)(std::uint32_t, char*, std::size_t);

fs::path this_program() {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return fs::path(std::wstring(buffer.data(), n));
}

// An exported function; through void (*)() since FARPROC has no parameters.
template <class Fn>
Fn exported(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

fs::path from_utf8(const char* text) { return fs::path(reinterpret_cast<const char8_t*>(text)); }

struct FolderCase {
  const char* name;
  fs::path relative;
};

TEST(LibraryPath, NamesTheLoadedDllWhereverItWasCopied) {
  const fs::path probe = this_program().parent_path() / "velorin_library_path_probe.dll";
  ASSERT_TRUE(fs::exists(probe)) << probe;
  const fs::path root = fs::temp_directory_path() / ("velorin-library-path-" + std::to_string(::GetCurrentProcessId()));
  fs::path deep;
  for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
  const std::vector<FolderCase> cases = {
      {"plain", "plain"},
      {"non-ASCII", fs::path(u8"Kalibrierung äöü 日本語 ☃")},
      {"longer than MAX_PATH", deep},
  };
  constexpr std::uint32_t kSerial = 2718281;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.relative;
    fs::create_directories(dir);
    const fs::path dll = dir / "probe.dll";
    fs::copy_file(probe, dll, fs::copy_options::overwrite_existing);
    const fs::path calibration = dir / ("calibration_" + std::to_string(kSerial) + ".json");
    ::CloseHandle(::CreateFileW(calibration.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (c.relative == deep) {
      ASSERT_GT(dll.native().size(), static_cast<std::size_t>(MAX_PATH));
    }

    HMODULE module = ::LoadLibraryW(dll.c_str());
    ASSERT_NE(module, nullptr) << "LoadLibraryW failed: " << ::GetLastError();
    const auto library_path = exported<LibraryPathFn>(module, "probe_library_path");
    const auto calibration_file = exported<CalibrationFileFn>(module, "probe_calibration_file");
    ASSERT_NE(library_path, nullptr);
    ASSERT_NE(calibration_file, nullptr);

    std::vector<char> out(4 * 32768);
    ASSERT_EQ(library_path(out.data(), out.size()), 1);
    EXPECT_EQ(from_utf8(out.data()), dll);
    EXPECT_EQ(calibration_file(kSerial, out.data(), out.size()), 1) << out.data();
    EXPECT_EQ(from_utf8(out.data()), calibration);
    ::FreeLibrary(module);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
