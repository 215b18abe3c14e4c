// The two orders of folder listings: by name for ls, folders first for browse.
#pragma once

#include "tamzil/v1/fs/fs.pb.h"

#include <string>
#include <vector>

namespace tamzil::files {

struct ListingEntry {
    std::string name;  // as UTF-8, for replies and ordering
    bool isDirectory = false;
    std::string fileName;  // the bytes on disk
};

// By name under the user's locale (case and accents only break ties); stable.
void sortDirectoryListing(std::vector<ListingEntry>& entries);

// Folders first, then by name under the user's locale; stable.
void sortBrowseEntries(std::vector<v1::fs::BrowseEntry>& entries);

}  // namespace tamzil::files
