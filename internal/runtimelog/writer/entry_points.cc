// The writer's replaceable entry points, defined once here rather than inline
// in writer.h, so that the files including the header do not each compile
// their initialisers and the function objects' call code.
#include "internal/runtimelog/writer/writer.h"

namespace wispen::runtimelog::writer {

std::function<Result<std::filesystem::path>(Options, morvellanobserve::Event)> AppendEvent =
    DefaultAppendEvent;
std::function<void(const std::string&)> Warn = DefaultWarn;

}  // namespace wispen::runtimelog::writer
