// The event records' out-of-line members: their member-by-member comparisons,
// the event's copies, moves and destructor, and the replaceable entry points,
// kept here so that the many files including event.h neither synthesise the
// comparisons and special members nor emit the std::function initialisers
// themselves.
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

WISPEN_EVENT_BOXED_RECORDS(WISPEN_BOXED_INSTANTIATE)

bool ParsedFileEffect::operator==(const ParsedFileEffect&) const = default;
bool ParsedFileRead::operator==(const ParsedFileRead&) const = default;
bool ParsedSocketRedirect::operator==(const ParsedSocketRedirect&) const = default;
bool ParsedPackageInstall::operator==(const ParsedPackageInstall&) const = default;
bool ParsedCommand::operator==(const ParsedCommand&) const = default;
bool EventInfo::operator==(const EventInfo&) const = default;
bool EndpointInfo::operator==(const EndpointInfo&) const = default;
bool UserInfo::operator==(const UserInfo&) const = default;
bool HarnessInfo::operator==(const HarnessInfo&) const = default;
bool ErrorInfo::operator==(const ErrorInfo&) const = default;
bool RunInfo::operator==(const RunInfo&) const = default;
bool SessionInfo::operator==(const SessionInfo&) const = default;
bool HandoffInfo::operator==(const HandoffInfo&) const = default;
bool ShareInfo::operator==(const ShareInfo&) const = default;
bool TraceInfo::operator==(const TraceInfo&) const = default;
bool JSONRPCRequestInfo::operator==(const JSONRPCRequestInfo&) const = default;
bool JSONRPCProtocolInfo::operator==(const JSONRPCProtocolInfo&) const = default;
bool JSONRPCInfo::operator==(const JSONRPCInfo&) const = default;
bool NetworkProtocolInfo::operator==(const NetworkProtocolInfo&) const = default;
bool NetworkInfo::operator==(const NetworkInfo&) const = default;
bool RPCResponseInfo::operator==(const RPCResponseInfo&) const = default;
bool RPCInfo::operator==(const RPCInfo&) const = default;
bool ServerInfo::operator==(const ServerInfo&) const = default;
bool ClientInfo::operator==(const ClientInfo&) const = default;
bool ToolInfo::operator==(const ToolInfo&) const = default;
bool FileInfo::operator==(const FileInfo&) const = default;
bool CommandInfo::operator==(const CommandInfo&) const = default;
bool MCPMethodInfo::operator==(const MCPMethodInfo&) const = default;
bool MCPProtocolInfo::operator==(const MCPProtocolInfo&) const = default;
bool MCPResourceInfo::operator==(const MCPResourceInfo&) const = default;
bool MCPSessionInfo::operator==(const MCPSessionInfo&) const = default;
bool MCPInfo::operator==(const MCPInfo&) const = default;
bool ApprovalInfo::operator==(const ApprovalInfo&) const = default;
bool PolicyInfo::operator==(const PolicyInfo&) const = default;
bool PromptInfo::operator==(const PromptInfo&) const = default;
bool TurnInfo::operator==(const TurnInfo&) const = default;
bool SkillRefInfo::operator==(const SkillRefInfo&) const = default;
bool SystemContextInfo::operator==(const SystemContextInfo&) const = default;
bool ContentExcerpt::operator==(const ContentExcerpt&) const = default;
bool ExcerptScanInfo::operator==(const ExcerptScanInfo&) const = default;
bool ContentInfo::operator==(const ContentInfo&) const = default;
bool DestinationInfo::operator==(const DestinationInfo&) const = default;
bool HealthInfo::operator==(const HealthInfo&) const = default;
bool UserAgentInfo::operator==(const UserAgentInfo&) const = default;
bool VCSRefHeadInfo::operator==(const VCSRefHeadInfo&) const = default;
bool VCSRefInfo::operator==(const VCSRefInfo&) const = default;
bool VCSRepositoryURLInfo::operator==(const VCSRepositoryURLInfo&) const = default;
bool VCSRepositoryInfo::operator==(const VCSRepositoryInfo&) const = default;
bool VCSAttributionInfo::operator==(const VCSAttributionInfo&) const = default;
bool VCSHookInfo::operator==(const VCSHookInfo&) const = default;
bool VCSInfo::operator==(const VCSInfo&) const = default;
bool GenAIAgentInfo::operator==(const GenAIAgentInfo&) const = default;
bool GenAIContextInfo::operator==(const GenAIContextInfo&) const = default;
bool GenAIConversationInfo::operator==(const GenAIConversationInfo&) const = default;
bool GenAIDataSourceInfo::operator==(const GenAIDataSourceInfo&) const = default;
bool GenAIEmbeddingsInfo::operator==(const GenAIEmbeddingsInfo&) const = default;
bool GenAIEvaluationScoreInfo::operator==(const GenAIEvaluationScoreInfo&) const = default;
bool GenAIEvaluationInfo::operator==(const GenAIEvaluationInfo&) const = default;
bool GenAIInputInfo::operator==(const GenAIInputInfo&) const = default;
bool GenAIOperationInfo::operator==(const GenAIOperationInfo&) const = default;
bool GenAIOutputInfo::operator==(const GenAIOutputInfo&) const = default;
bool GenAIPromptInfo::operator==(const GenAIPromptInfo&) const = default;
bool GenAIProviderInfo::operator==(const GenAIProviderInfo&) const = default;
bool GenAIRequestInfo::operator==(const GenAIRequestInfo&) const = default;
bool GenAIResponseInfo::operator==(const GenAIResponseInfo&) const = default;
bool GenAIRetrievalInfo::operator==(const GenAIRetrievalInfo&) const = default;
bool GenAITokenInfo::operator==(const GenAITokenInfo&) const = default;
bool GenAIToolCallInfo::operator==(const GenAIToolCallInfo&) const = default;
bool GenAIToolInfo::operator==(const GenAIToolInfo&) const = default;
bool GenAIUsageCacheCreationInfo::operator==(const GenAIUsageCacheCreationInfo&) const = default;
bool GenAIUsageCacheReadInfo::operator==(const GenAIUsageCacheReadInfo&) const = default;
bool GenAIUsageReasoningInfo::operator==(const GenAIUsageReasoningInfo&) const = default;
bool GenAIUsageInfo::operator==(const GenAIUsageInfo&) const = default;
bool GenAIWorkflowInfo::operator==(const GenAIWorkflowInfo&) const = default;
bool GenAIInfo::operator==(const GenAIInfo&) const = default;
bool Event::operator==(const Event&) const = default;

Event::Event(const Event& other) = default;
Event::Event(Event&& other) noexcept = default;
Event& Event::operator=(const Event& other) = default;
Event& Event::operator=(Event&& other) noexcept = default;
Event::~Event() = default;
bool Time::operator==(const Time&) const = default;

std::function<Event(std::string, std::string, Severity, HarnessInfo, std::string, std::string,
                    Origin, std::optional<RunInfo>, std::string)>
    NewEvent = DefaultNewEvent;
std::function<std::string(std::chrono::system_clock::time_point)> FormatTimestamp =
    DefaultFormatTimestamp;
std::function<Result<Time>(std::string_view)> ParseTimestamp = DefaultParseTimestamp;

}  // namespace wispen::morvellanobserve
