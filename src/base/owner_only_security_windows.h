#pragma once

#include <vector>

#include <windows.h>

// A security descriptor that makes the current user the owner and gives that user, and no one
// else, access. The DACL is protected: nothing inherited from a folder is added to it. For a
// private file, and for the named pipe a later launch talks to. Throws std::runtime_error when it
// cannot be built.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    // The current user's SID.
    PSID user() const;

private:
    std::vector<BYTE> user_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The user of the process `process` (a handle with PROCESS_QUERY_LIMITED_INFORMATION) is the
// current one.
bool process_is_current_users(HANDLE process);
