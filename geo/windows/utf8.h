// UTF-8 and the UTF-16 of Windows' wide functions. The program's names are
// UTF-8 strings; a std::filesystem::path made from a narrow string would
// read it in the C library's locale, so the paths that reach Windows are
// made from the wide form.
#pragma once

#include <filesystem>
#include <string>

std::string utf8_of(const std::wstring &wide);
std::wstring wide_of(const std::string &utf8);

// The path Windows' wide functions take for a UTF-8 name.
inline std::filesystem::path os_path(const std::string &utf8) { return std::filesystem::path(wide_of(utf8)); }
// A path that Windows gave, as UTF-8.
inline std::string text_of(const std::filesystem::path &path) { return utf8_of(path.wstring()); }
