/*
 * Moves the settings record between its file and the three copies: loading refreshes the stored
 * and then the active copy, and saving first commits the active copy to the stored one.
 */
#include "service/CQuorvelSettings.h"

#include <utility>

#include "service/ProgramDirectory.h"

namespace qv {

CQuorvelSettings::CQuorvelSettings(std::string programDirectory)
    : directory_(WithTrailingSlash(programDirectory)) {}

int CQuorvelSettings::Load(CQuorvelUsers& users) {
    int result = LoadSettingsFile(directory_, stored_, users, mode_);
    // The active copy is replaced whatever Load returned, so unapplied edits are dropped.
    active_ = stored_;
    return result;
}

int CQuorvelSettings::Save(const CQuorvelUsers& users) {
    stored_ = active_;
    return SaveSettingsFile(directory_, stored_, users, mode_);
}

int CQuorvelSettings::SaveLastMessageID(const CQuorvelUsers& users) {
    if (mode_ == StorageMode::Binary) return Save(users);
    return SaveLastMessageIdToIni(directory_, active_.UpdateLastMessageID);
}

}  // namespace qv
