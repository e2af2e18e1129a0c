// CQuorvelSettings: the three copies of the settings record and their file.
//
// The stored copy is what was last read from or written to disk; the active
// copy is what the servers, the event handler and the settings window read
// and edit; the undo copy lets the settings window roll back a failed apply.
// Loading fills the stored copy and copies it over the active one; saving
// copies the active copy over the stored one first. The event handler owns one
// instance (and the account list) for the life of the process. Not
// thread-safe: every call belongs on the thread that runs the servers.
#pragma once

#include <cstdint>
#include <string>

#include "service/CQuorvelUser.h"
#include "service/ServerSettings.h"
#include "service/SettingsFile.h"

namespace qv {

class CQuorvelSettings {
  public:
    // `programDirectory` (see ProgramDirectory()) holds the settings files; an
    // empty one means the installation was not found. All copies start zeroed
    // until the first Load.
    explicit CQuorvelSettings(std::string programDirectory);

    const std::string& ProgramDirectory() const { return directory_; }
    bool InstallationFound() const { return !directory_.empty(); }
    // The file Save writes: the kind of file the last Load read (INI when
    // neither existed).
    StorageMode Mode() const { return mode_; }

    ServerSettings& Active() { return active_; }
    const ServerSettings& Active() const { return active_; }
    const ServerSettings& Stored() const { return stored_; }
    const ServerSettings& Undo() const { return undo_; }
    // Active -> undo, taken when the settings window starts applying edits.
    void TakeUndo() { undo_ = active_; }
    // Undo -> active, when validating the edits failed.
    void RestoreUndo() { active_ = undo_; }

    // Reads the settings (defaults first, then "QuorvelService.ini", else
    // "QuorvelService.cfg") into the stored and active copies and replaces the
    // accounts in `users`. Returns 1 when a file was read, 0 when neither
    // exists (defaults, no accounts).
    int Load(CQuorvelUsers& users);
    // Active -> stored, then writes the file of the current mode. Returns 1 on
    // success, 0 when the file cannot be written completely.
    int Save(const CQuorvelUsers& users);
    // Records the active UpdateLastMessageID: alone in the INI file in INI
    // mode; through a full Save in binary mode, since a lone key would create
    // an INI file that hides the binary settings at the next load.
    int SaveLastMessageID(const CQuorvelUsers& users);

  private:
    std::string directory_;
    StorageMode mode_ = StorageMode::Ini;
    ServerSettings stored_{};
    ServerSettings undo_{};
    ServerSettings active_{};
};

}  // namespace qv
