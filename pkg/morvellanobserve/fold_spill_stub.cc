// TEMPORARY stub (lead's worktree only): never spills.
#include "pkg/morvellanobserve/channel_fold.h"
namespace wispen::morvellanobserve {
std::shared_ptr<FoldSpill> FoldSpill::Open() { return nullptr; }
FoldSpill::FoldSpill() = default;
FoldSpill::~FoldSpill() = default;
struct FoldSpill::State {};
FoldSpill::Region::~Region() = default;
FoldSpill::Handle FoldSpill::Put(std::string_view) { return nullptr; }
bool FoldSpill::Get(const Region&, std::string&) const { return false; }
uint64_t FoldSpill::FileBytes() const { return 0; }
uint64_t FoldSpill::LiveBytes() const { return 0; }
uint32_t ChannelFold::Mark(int64_t row) const { return static_cast<size_t>(row) < marks_.size() ? marks_[static_cast<size_t>(row)] : 0; }
void ChannelFold::SetMark(int64_t row, uint32_t mark) { marks_.grow_to(static_cast<size_t>(row) + 1); marks_[static_cast<size_t>(row)] = mark; }
bool ChannelFold::SpillTo(const std::shared_ptr<FoldSpill>&) { return false; }
bool ChannelFold::Spilled() const { return false; }
bool ChannelFold::Lost() const { return false; }
}
