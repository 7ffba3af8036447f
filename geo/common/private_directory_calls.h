// The system's calls beneath the private directories (private_directory.cpp
// decides their names and which of them are stale).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Made exclusively, never taking a name that exists (a link, another
// user's directory): `stem` followed by six random letters and digits.
// Sets `path` and, where the system removes through one, `descriptor`
// (else -1); false with last_failure() saying why.
bool make_private_directory(const std::string &stem, std::string &path, int &descriptor);

// A site's staging directory, made the same way in `directory`: whoever may
// read the site may read it, only this user may change a name in it.
bool make_staging_directory(const std::filesystem::path &directory, const std::string &stem,
                            std::filesystem::path &staging);
// Removes it with the files staged in it and the replacement record; when
// it cannot be listed (no descriptor left), those files by name.
void remove_staging_directory(const std::filesystem::path &staging, const std::vector<std::filesystem::path> &staged);

// Linux's earlier versions named a private directory by the process id alone.
extern const bool earlier_versions_named_by_process_id;

// Removes each directory in `parent` whose name `stale` picks, with all it
// holds: only the user's own, never through a link.
using StaleName = bool (*)(const std::string &name);
void remove_stale_directories_in(const std::string &parent, StaleName stale);
void remove_left_stagings_in(const std::filesystem::path &site, StaleName stale);

// Earlier Linux versions wrote "NAME.incomplete-PID" beside the output
// itself: those of processes that no longer run are removed.
void remove_earlier_temporaries(const std::string &directory, const std::string &name);
