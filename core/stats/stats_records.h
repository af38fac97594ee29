// The process-wide counter records, one per area of the system.
//
// Each record exists once, zero at start, and is counted by the parts named
// beside its global below. Field lists are complete and in order: they fix
// both the C++ member names and the JSON keys of the debug statistics.
// Only ClearDebugStats (debug_info.h) resets records as a whole.
#pragma once

#include "core/stats/stats_record.h"

namespace dorrik {

// 183 fields.
#define DORRIK_TRAFFIC_STATS_FIELDS(F, K, U) \
  K(AccessLogMessages, "AccessLogMessagesCounter") \
  F(AccessLogCounter) \
  F(DownstreamReqMessages) \
  F(DownstreamAuthzFail) \
  F(AccessLogReceiveErrorEOF) \
  F(AccessLogReceiveErrorGen) \
  F(AccessLogReceiveEntryNil) \
  F(MetricMessages) \
  F(InvalidNGINXStatsMsg) \
  F(MergedLogGzipFail) \
  F(UndefinedLogType) \
  F(AuthzBypass) \
  F(AccessLogBypass) \
  F(KongLogMessages) \
  F(KongLogCounter) \
  K(KongLogMessagesErrorEOF, "KongLogMessagesErrorEOFCounter") \
  K(KongLogMessagesErrorUM, "KongLogMessagesErrorUMCounter") \
  F(KongLogMessagesErrorArrUM) \
  K(KongLogMessagesErrorJS, "KongLogMessagesErrorJSCounter") \
  F(KongEarlyReqMessages) \
  F(KongInitialUnmarshalError) \
  F(F5LogMessages) \
  F(F5MessagesErrorUM) \
  F(F5MessagesErrorEOF) \
  F(AGAPIGWAuthzCounter) \
  F(AGAPIGWLogCounter) \
  F(AGAPIGWLogMessagesErrorUM) \
  F(AGAPIGWLogMessagesErrorEOF) \
  F(AGAPIGWLogBodyGzipFail) \
  F(AGAPIGWLogBodyDecodeFail) \
  F(ReqLogBodyUnzipped) \
  F(RespLogBodyUnzipped) \
  F(ReqBodyDecodeError) \
  F(RespBodyDecodeError) \
  F(RespCodeDecodeError) \
  F(EnvoyReqBodyReadIOError) \
  F(EnvoyBodyInvalidSrc) \
  F(ReqLogBodyUnzipFailure) \
  F(RespLogBodyUnzipFailure) \
  F(ReqBodyTrunacted) \
  F(RespBodyTrunacted) \
  F(BodyChunked) \
  F(ReqUnchunkingFailed) \
  F(RespUnchunkingFailed) \
  F(InvalidGzipHeader) \
  F(InvalidDeflateHeader) \
  F(InvalidBrotliHeader) \
  F(EmptyBodyGzipCheck) \
  F(LogBodyStripped) \
  F(NginxLogMessagesErrorEOF) \
  F(NginxStatMessagesErrorEOF) \
  F(DetectedJSONReqContent) \
  F(DetectedJSONRespContent) \
  F(DetectedFormReqContent) \
  F(DetectedFormRespContent) \
  F(DetectedCtypeFromExtraHdr) \
  F(XMLMAPTransformFailed) \
  F(XMLMAPMarshalFailed) \
  F(XMLToJSONMarshalFailed) \
  F(JSONToXMLRestoreFailed) \
  F(DetectedXMLReqContent) \
  F(DetectedXMLRespContent) \
  F(UnIdentifiedReqContent) \
  F(UnIdentifiedRespContent) \
  F(CloudwatchLogMessages) \
  F(CloudwatchReadFail) \
  F(CloudwatchJSONFail) \
  F(UnknownErrors) \
  F(FormToJSONQueryFail) \
  F(TapReqMsgs) \
  F(TapMsgs) \
  F(TapEmptyURL) \
  F(TapRespMsgs) \
  F(TapReqError) \
  F(TapRespError) \
  F(TapReqEOF) \
  F(TapRespEOF) \
  F(TapPeekFail) \
  F(TapUsablePacket) \
  F(TapUnusablePacket) \
  F(TapSessionsCleared) \
  F(TapProcessingBypassed) \
  F(AttemptedDeepParseFData) \
  F(FailedDeepParseFData) \
  F(TapSocketReadFailed) \
  F(TapSocketReadZeroData) \
  F(TapSkippedNoLoggingMode) \
  F(TapJSONMarshalFail) \
  F(TapJSONUnmarshalFail) \
  F(TapInitialUnmarshalFail) \
  F(TapBadFrame) \
  F(TapUnknownMsg) \
  F(TapSensorReqLogFailFlags) \
  F(TapSensorRespLogFailFlags) \
  F(TapSensorErrFlaggedLocal) \
  F(TapSkippedNoLogPayload) \
  F(MissingExpectedReqBody) \
  F(MissingExpectedRespBody) \
  F(MethodUnknown) \
  F(EnvoyEmptyUrl) \
  F(EnvoyEmptyReqID) \
  F(URLParsingFailed) \
  F(InvalidRespTime) \
  F(AppCfgMissingNormalize) \
  F(AppDefaultCfgMissingNormalize) \
  F(ResponseCodeOverriden) \
  F(ResponseCodeOverrideNotFound) \
  F(ResponseCodeInvalid) \
  F(NormalizeWAFRuleFailed) \
  F(NormalizeAlertInfoFailed) \
  F(NormalizeAPIRuleFailed) \
  F(NormalizePathParamFailed) \
  F(NormalizeReqExtraHeadersFailed) \
  F(NormalizeRespExtraHeadersFailed) \
  F(InvalidTrainingTOD) \
  F(F5ChunkedLogs) \
  F(ChunkedTimeTakenAccMicSeconds) \
  F(UnchunkerPayloadReadFailed) \
  F(UnchunkerDechunkReadFailed) \
  F(MultiPartFormMissingPayload) \
  F(MultiPartFormInvalidMediaType) \
  F(MultiPartFormMissingBoundary) \
  F(MultiPartNextPartIterFailed) \
  F(MultiPartFormFieldReadFailed) \
  F(MultiPartFileContentSkipFailed) \
  F(MultiPartFormFieldMarshalFailed) \
  F(MultiPartFileSkipped) \
  F(MultiPartPlainTextPartSkipped) \
  F(MultiPartFormDataParseDisabled) \
  F(QueueFullDrops) \
  F(MergedLogClientIPHashDistributionFailed) \
  F(GraphQLJSONParseFailed) \
  F(GraphQLMultiPartParseFailed) \
  F(OtlpTraceMessageNormalizeFailed) \
  F(OtlpTraceEmptyUrl) \
  F(OtlpTraceNilEvent) \
  F(OtlpTraceEventCount) \
  F(OtlpTraceMessageUnmarshalFailed) \
  F(OtlpTraceJSONUnmarshalFailed) \
  F(QueueHashHeaderDistributionCount) \
  F(ClientIPAddrDistributionCount) \
  F(SensorIPAddrDistributionCount) \
  F(RoundRobinDistributionCount) \
  F(NoHashMatchedDistributionCount) \
  F(CEFLogMessages) \
  F(CEFLogNormalizeFailed) \
  F(CEFLogParseFailed) \
  F(CEFLogEmptyUrl) \
  F(CEFLogNoStatusCode) \
  F(CEFLogDropped) \
  F(CEFStringNotFound) \
  F(CEFLogMissingRespContentType) \
  F(CEFLogMissingReqHostHeader) \
  F(SyslogEmptyUrl) \
  F(SyslogEmptyMethod) \
  F(SyslogKernelDrops) \
  F(LEEFLogMessages) \
  F(LEEFLogParseFailed) \
  F(LEEFLogEmptyUrl) \
  F(LEEFLogEmptyMethod) \
  F(FortiwebCEFLogMessages) \
  F(FortiwebCEFAttackLogSkipped) \
  F(FortiwebCEFParseFailed) \
  F(FortiwebCEFEmptyUrl) \
  F(FortiwebCEFEmptyMethod) \
  F(IndusfaceSQSMessages) \
  F(IndusfaceSQSReceiveFailed) \
  F(IndusfaceSQSDeleteFailed) \
  F(IndusfaceS3DownloadFailed) \
  F(IndusfaceS3InvalidEvent) \
  F(IndusfaceLogParseFailed) \
  F(IndusfaceLogMessages) \
  F(IndusfaceLogEmptyUrl) \
  F(IndusfaceLogEmptyMethod) \
  F(APISkippedInvalidResponseCode) \
  F(APISkippedInvalidResponseContentType) \
  F(GrpcCallsRefused) \
  F(ListenerBadRequest) \
  F(ListenerBodyTooLarge) \
  F(ListenerHeadersTooLarge) \
  F(ListenerNotImplemented) \
  F(ListenerUnavailable) \
  F(CommandsRefused)

// Each entry of the list expands four times: into a zero-initialized atomic member, a store in
// Clear, a Number call in AppendJson and an fn call in ForEachField, so a counter is added by one
// line in the list. With AccessLogMessages at 3, AccessLogCounter at 0 and DownstreamReqMessages
// at 2, and the rest zero, AppendJson appends
// {"AccessLogMessagesCounter":3,"DownstreamReqMessages":2}. The list makes no use of U but must
// still take it, because DORRIK_STATS_RECORD_OF_ passes three macros to every list.
DORRIK_STATS_RECORD(TrafficStatsType, DORRIK_TRAFFIC_STATS_FIELDS)

// 36 fields.
#define DORRIK_SAAS_STATS_FIELDS(F, K, U) \
  K(SaasMessagesSent, "SaasMessagesCounter") \
  K(SaasSendingFailedInternal, "SaasSendingFailedInternalCounter") \
  K(SaasSendingFailed, "SaasSendingFailedCounter") \
  K(SaasResponseReadFailed, "SaasResponseReadFailedCounter") \
  K(SaasNormalizedMsg, "SaasNormalizedMsgCounter") \
  K(SaasNormalizedMsgFailed, "SaasNormalizedMsgFailedCounter") \
  K(SaasNormalizedMsgRetry, "SaasNormalizedMsgRetryCounter") \
  K(SaasNormalizedLogs, "SaasNormalizedLogsCounter") \
  K(SaasNormalizedLogsFailed, "SaasNormalizedLogsFailedCounter") \
  K(SaasDebugMsg, "SaasDebugMsgCounter") \
  K(SaasDebugMsgFailed, "SaasDebugMsgFailedCounter") \
  K(SaasMetricMsg, "SaasMetricMsgCounter") \
  K(SaasMetricMsgFailed, "SaasMetricMsgFailedCounter") \
  K(SaasPIICacheNotif, "SaasPIICacheNotifCounter") \
  K(SaasPIICacheNotifFailed, "SaasPIICacheNotifFailedCounter") \
  K(SaasPIICacheStats, "SaasPIICacheStatsCounter") \
  F(SaasPIICacheStatsFailed) \
  K(SaasQueingBypass, "SaasQueingBypassCounter") \
  K(SaasSendingBypass, "SaasSendingBypassCounter") \
  K(SaasContentLengthSent, "SaasContentLengthSentCounter") \
  K(SaasContentLengthReceived, "SaasContentLengthReceivedCounter") \
  K(SaasStats, "SaasStatsCounter") \
  K(SaasStatsFailed, "SaasStatsFailedCounter") \
  F(SaasContentLengthSentUnzipped) \
  F(SaasMetaMsg) \
  F(SaasCompleteMsg) \
  F(RelayMsg) \
  F(RelayMsgFailed) \
  F(RelayMsgSuccess) \
  F(RelayStats) \
  F(RelayHB) \
  F(RelayHBFailed) \
  F(SaasUnidentifiedApp) \
  F(SaasSkippedUnidentifiedApp) \
  F(SaasSensorList) \
  F(SaasSensorListFailed)

DORRIK_STATS_RECORD(SaasStatsType, DORRIK_SAAS_STATS_FIELDS)

// 7 fields.
#define DORRIK_QUEUE_STATS_FIELDS(F, K, U) \
  K(EnqueueCountNormalizedMsg, "EnqueueCountNormalizedMsgCounter") \
  K(PIIEnqueueToSaasCount, "PIIEnqueueToSaasCounter") \
  K(AsyncEnqueueCount, "AsyncEnqueueCounter") \
  K(AsyncDequeueCount, "AsyncDequeuCounter") \
  F(MsgLostEnvMissing) \
  F(EnqueueRelayMsg) \
  F(SimEnqueueRelayMsg)

DORRIK_STATS_RECORD(QueueStatsType, DORRIK_QUEUE_STATS_FIELDS)

// 7 fields.
#define DORRIK_FILTER_STATS_FIELDS(F, K, U) \
  F(URLSkipped) \
  F(BytesSkipped) \
  F(UASkipped) \
  F(MethodBypass) \
  F(MethodSkipped) \
  F(CompileFailed) \
  F(HeaderSkipped)

DORRIK_SHARDED_STATS_RECORD(FilterStatsType, DORRIK_FILTER_STATS_FIELDS)

// 2 fields.
#define DORRIK_PII_HEADER_REDACTION_COUNTERS_FIELDS(F, K, U) \
  F(HeadersRedacted) \
  K(HeaderElementsRedacted, "HeaderElementsRedcated")

DORRIK_STATS_RECORD(piiHeaderRedactionCountersType, DORRIK_PII_HEADER_REDACTION_COUNTERS_FIELDS)

// 11 fields. Per listener: the request bodies over its cap that were cut
// to the cap and judged (*PartialBodies, in-line checks) and those
// answered 413 (*BodiesTooLarge).
#define DORRIK_LISTNER_STATS_FIELDS(F, K, U) \
  F(EnvoyDownStreamConnections) \
  F(EnvoyDownStreamPartialBodies) \
  F(EnvoyDownStreamBodiesTooLarge) \
  F(KongDownStreamPartialBodies) \
  F(KongDownStreamBodiesTooLarge) \
  F(NginxDownStreamPartialBodies) \
  F(NginxDownStreamBodiesTooLarge) \
  F(NginxAccessLogPartialBodies) \
  F(NginxAccessLogBodiesTooLarge) \
  F(AwsAccessLogPartialBodies) \
  F(AwsAccessLogBodiesTooLarge)

DORRIK_STATS_RECORD(ListnerStatsType, DORRIK_LISTNER_STATS_FIELDS)

// 7 fields.
#define DORRIK_ACTION_ENFORCER_STATS_FIELDS(F, K, U) \
  F(IPBlocked) \
  F(IPWhitelisted) \
  F(UserBlocked) \
  F(UserWhitelisted) \
  F(ResponseWhitelisted) \
  F(NewThreatActorIP) \
  F(NewThreatActorAlert)

DORRIK_SHARDED_STATS_RECORD(ActionEnforcerStatsType, DORRIK_ACTION_ENFORCER_STATS_FIELDS)

// 12 fields.
#define DORRIK_IPREPUTATION_STATS_FIELDS(F, K, U) \
  F(IPReputationBlockCount) \
  F(IPReputationLogCount) \
  F(GeoIPBlockCount) \
  F(GeoIPLogCount) \
  F(RadixTreeReadError) \
  F(OpenFileFailed) \
  F(GeoIPv4ProcessFileFailed) \
  F(GeoIPv6ProcessFileFailed) \
  F(GeoLocProcessFileFailed) \
  F(GeoAlertIgnoredDisabled) \
  F(IpRepAlertIgnoredDisabled) \
  F(IpCheckAppDisabled)

DORRIK_STATS_RECORD(IPReputationStatsType, DORRIK_IPREPUTATION_STATS_FIELDS)

// 6 fields.
#define DORRIK_ALERT_THROTTLING_STATS_FIELDS(F, K, U) \
  F(OpenAPIAlertThrottleCount) \
  F(SmartAlertThrottleCount) \
  F(WafAlertThrottleCount) \
  F(IPReputationAlertThrottleCount) \
  F(KeysRetainedLastFlush) \
  F(KeysDeletedLastFlush)

DORRIK_STATS_RECORD(AlertThrottlingStatsType, DORRIK_ALERT_THROTTLING_STATS_FIELDS)

// 45 fields.
#define DORRIK_META_DATA_STATS_FIELDS(F, K, U) \
  F(CookieMorselGets) \
  F(InvalidSubLocation) \
  F(PathNotFoundCache) \
  F(InfoFromTokenCache) \
  F(InfoFromReqHeader) \
  F(InfoFromReqPathParam) \
  F(InfoFromReqQuery) \
  F(InfoFromReqBody) \
  F(InfoFromRespHeader) \
  F(InfoFromRespBody) \
  F(HeaderRedactions) \
  F(BodyRedactions) \
  F(BodyRedactionFailed) \
  F(QueryRedactions) \
  F(QueryRedactionFailed) \
  F(BasicTokenDecodeErr) \
  F(BasicTokenMarshalErr) \
  F(BasicTokenParseSuccess) \
  F(JWTParseErr) \
  F(JWTTokenMarshalErr) \
  F(JWTTokenParseSuccess) \
  F(JWTSnippetParseSuccess) \
  F(JWTSnippetParseFailed) \
  F(JWTSnippetDecodeFailed) \
  F(JWTSnippetFailedToGetClaim) \
  F(JWTSnippetClainNotFound) \
  F(RawTokenGetSuccess) \
  F(UnparsedTokenSaves) \
  F(JSONValidateFailed) \
  F(RedactionGloballySkipped) \
  F(BasicTokenDetected) \
  F(BearerTokenDetected) \
  F(UnknownTokenNoData) \
  F(TokenClaimMarshalFail) \
  F(SkippedBodyHashing) \
  F(QueryEscapeFailed) \
  F(ParamStatsRelationshipDoesntExist) \
  F(RespCodeCheckTooLargeBody) \
  F(RespCodeExecutionCount) \
  F(RespCodeExecutionTimeMicroAcc) \
  F(InvalidUserId) \
  F(RedactionLocationNotEnabled) \
  F(FormRedactionUnsupported) \
  F(AlertInfoPresentAtPII) \
  F(AlertDebouncedBeforePII)

DORRIK_STATS_RECORD(MetaDataStatsType, DORRIK_META_DATA_STATS_FIELDS)

// 12 fields.
#define DORRIK_APIINFERENCER_STATS_FIELDS(F, K, U) \
  F(MethodNotFound) \
  F(PathListNotFound) \
  F(Match) \
  F(NoMatch) \
  F(UnknownMethod) \
  F(InvalidHandle) \
  F(DuplicateParams) \
  F(UnknownNode) \
  F(ParamFormInvalid) \
  F(MissingChild) \
  F(MissingPolicy) \
  F(MissingPolicyDef)

DORRIK_STATS_RECORD(APIInferencerStatsType, DORRIK_APIINFERENCER_STATS_FIELDS)

// 6 fields.
#define DORRIK_EXCEPTION_STATS_FIELDS(F, K, U) \
  F(MergedLog) \
  F(Authz) \
  F(ACL) \
  F(Modules) \
  F(Stats) \
  F(AGAPIGWLog)

DORRIK_STATS_RECORD(ExceptionStatsType, DORRIK_EXCEPTION_STATS_FIELDS)

// 15 fields.
#define DORRIK_SENSOR_STATS_FIELDS(F, K, U) \
  F(SensorConfigMsg) \
  F(SensorConfigGenFailed) \
  F(SensorConfigMessagesErrorEOF) \
  F(SensorConfigMessagesErrorUM) \
  F(RelayMsgMissingLogLevel) \
  F(RelayMsgLogLevelChanged) \
  F(SensorStatsMarshalFailed) \
  F(SnifferStatsMsg) \
  F(NginxStatMsg) \
  F(SnifferStatMessagesUnzipErr) \
  F(SnifferStatMessagesEmpty) \
  F(SnifferStatMessagesEOF) \
  F(UnknownSensorType) \
  F(SensorIsHBCapable) \
  F(EphemeralSensorDetected)

DORRIK_STATS_RECORD(SensorStatsType, DORRIK_SENSOR_STATS_FIELDS)

// 37 fields.
#define DORRIK_CONTROL_PARAM_GLOBAL_STATS_FIELDS(F, K, U) \
  F(Validations) \
  F(CacheUpdates) \
  F(CacheHits) \
  F(APIRelationAlerts) \
  F(GlobalRelationAlerts) \
  F(Bypasses) \
  F(NoConfig) \
  F(MissingControllingAPICache) \
  F(IgnoredMissingControllingAPICache) \
  F(IgnoredMissingControllingParamCache) \
  F(IgnoredEmptyControllingParamCache) \
  F(MissingControllingParamCache) \
  F(MissingControllingParamCacheOOO) \
  F(ValidateBypasses) \
  F(ParamMismatches) \
  F(MissingControllingParam) \
  F(MissingControlledParam) \
  F(ControllingAPIUnparsable) \
  F(TooManyParamValues) \
  F(ControlParamInvalidValues) \
  F(WhitelistSkippedValidation) \
  F(GlobalWhitelistSkippedValidation) \
  F(AlertMarshalFail) \
  F(ControlParamSessionIgnoreCfgChanged) \
  F(CacheUpdateDiscardsOldValues) \
  F(DuplicateParamValues) \
  F(InvalidGlobalParamPath) \
  F(TokenCookieDataNotFound) \
  F(TokenDataNotFound) \
  F(AlertHeld) \
  F(DebouceHandlerCalled) \
  F(DebounceHandlerPolicyMissing) \
  F(SessionCacheMissingDebounceHandler) \
  F(SessionKeyEmptyDebounceHandler) \
  F(SessionLookupFailedDebounceHandler) \
  F(SessionCacheMismatchDebounceHandler) \
  F(ValidationSkippedUnhealthySession)

DORRIK_STATS_RECORD(ControlParamGlobalStatsType, DORRIK_CONTROL_PARAM_GLOBAL_STATS_FIELDS)

// 14 fields: the smart engine's identity check ("dp-identityrcstats" shows
// them under "PerAPIIdentity").
#define DORRIK_STATS_PER_API_IDENTITY_FIELDS(F, K, U) \
  F(Invoked) \
  F(NoSession) \
  F(NoCfg) \
  F(NoIdentityParams) \
  F(RetrieveDataSuccess) \
  F(ParamCopyNotMatching) \
  F(CacheMisMatch) \
  F(CacheMatch) \
  F(IdentityParamMissing) \
  F(AlertRaised) \
  F(CacheUpdated) \
  F(WhitelistedSkip) \
  F(PolicyVersion) \
  F(IdentityParamsIgnoredCfgChange)

DORRIK_STATS_RECORD(StatsPerAPIIdentityType, DORRIK_STATS_PER_API_IDENTITY_FIELDS)

// 28 fields.
#define DORRIK_SESSION_GLOBAL_STATS_FIELDS(F, K, U) \
  F(CacheLookUpSuccess) \
  F(CacheLookUpFail) \
  F(CacheCreated) \
  F(CacheTimedout) \
  F(ModelCacheCleared) \
  F(ReqHeaderSessionID) \
  F(ReqQuerySessionID) \
  F(ReqPathParamSessionID) \
  F(ReqBodySessionID) \
  F(RespHeaderSessionID) \
  F(RespBodySessionID) \
  F(CookieSessionID) \
  F(SessionIDExtractFail) \
  F(SessionIDEmptyFail) \
  F(SessionIDFromXFFIP) \
  F(AuthIDExtractFail) \
  F(ExcludedID) \
  F(MemStressSet) \
  F(MemStressReset) \
  F(SessionKeyOverridden) \
  F(APIQueryMissing) \
  F(CollisionDetected) \
  F(HashListNull) \
  F(AppPolicyMissing) \
  F(MCPSessionMiss) \
  F(AuthRedactionConfigMissing) \
  F(AuthRedactionSkippedNoValidReq) \
  F(CacheEvicted) /* sessions taken out to keep the cache within its cap */

DORRIK_STATS_RECORD(SessionGlobalStatsType, DORRIK_SESSION_GLOBAL_STATS_FIELDS)

// 20 fields.
#define DORRIK_STATS_BROKEN_USER_AUTH_FIELDS(F, K, U) \
  F(Invoked) \
  F(SkipErrorResp) \
  F(SkipUnauthApi) \
  F(AuthKeyExists) \
  F(AuthKeyMissing) \
  F(MalformedTokenDetected) \
  F(SessionMetadataMissing) \
  F(TokenExpiryParseFailed) \
  F(TokenExpired) \
  F(TokenValid) \
  F(TokenExpiryNotAvailable) \
  F(AlertsRaised) \
  F(WhiteListedAPI) \
  F(WhiteListedRule) \
  F(MissingTokenActionIgnore) \
  F(MalformedTokenActionIgnore) \
  F(TokenExpiredActionIgnore) \
  F(TokenExpiryNotAvailableActionIgnore) \
  F(JWTKidPathTraversalDetected) \
  F(SkipExpiryCheckParseErr)

DORRIK_STATS_RECORD(StatsBrokenUserAuthType, DORRIK_STATS_BROKEN_USER_AUTH_FIELDS)

// 2 fields.
#define DORRIK_CONFIG_LOAD_FLAGS_FIELDS(F, K, U) \
  F(APIConfigFailed) \
  F(RespCodeRegexFailed)

DORRIK_STATS_RECORD(ConfigLoadFlags, DORRIK_CONFIG_LOAD_FLAGS_FIELDS)

// 7 fields.
#define DORRIK_DATAPLANE_PER_WORKER_QUEUE_STATS_FIELDS(F, K, U) \
  F(MsgCount) \
  F(BatchCount) \
  F(EnqueueCount) \
  F(DequeueCount) \
  F(QueueFullCount) \
  F(KongFormatLogCount) \
  F(JsonFormatLogCount)

DORRIK_STATS_RECORD(DataplanePerWorkerQueueStatsType, DORRIK_DATAPLANE_PER_WORKER_QUEUE_STATS_FIELDS)

// 8 fields.
#define DORRIK_DECRYPTION_STATS_FIELDS(F, K, U) \
  F(DecryptionAttempts) \
  F(DecryptionSuccess) \
  F(DecryptionFailed) \
  F(DecryptionTimeout) \
  F(DecryptionSkippedTruncated) \
  F(DecryptionSkippedNoConfig) \
  F(DecryptionSkippedDisabled) \
  F(DecryptionAPIError)

DORRIK_STATS_RECORD(DecryptionStatsType, DORRIK_DECRYPTION_STATS_FIELDS)

// 7 fields.
#define DORRIK_LOCATION_CACHE_STATS_FIELDS(F, K, U) \
  F(SessionKeyHit) \
  F(SessionKeyMiss) \
  F(UserInfoHit) \
  F(UserInfoMiss) \
  F(SetCapHit) \
  F(SetDuplicateReject) \
  F(PolicyInvalidation)

DORRIK_STATS_RECORD(LocationCacheStatsType, DORRIK_LOCATION_CACHE_STATS_FIELDS)

// 22 fields.
#define DORRIK_WAFSTATS_FIELDS(F, K, U) \
  F(RuleIdNotFound) \
  F(BypassDueToRuleID) \
  F(BypassDueToAPI) \
  F(BypassDueToAPIRule) \
  F(BypassResponse) \
  F(BypassHostnameMatch) \
  K(HeaderByPass, "HeaderBypass") \
  K(ParamByPass, "ParamBypass") \
  K(ValueByPass, "ValueBypass") \
  F(RequestMissed) \
  F(ContextMissed) \
  F(ActiveInstances) \
  F(PeakActiveInstances) \
  U(MaxInstances) \
  F(RuleIdBlocked) \
  F(RuleIdLogged) \
  F(ReqSkippedErrors) \
  F(RespSkippedErrors) \
  F(WAFError) \
  F(DisabledinOrg) \
  F(DisabledinApp) \
  F(WhiteListPolicyFailed)

DORRIK_STATS_RECORD(WAFStatsType, DORRIK_WAFSTATS_FIELDS)

// 30 fields.
#define DORRIK_PIISTATS_FIELDS(F, K, U) \
  F(SaasPIIRequests) \
  F(SaasPIIRequestFailed) \
  F(SaasPIIRequestsTimeout) \
  F(SaasPIIResponse) \
  F(SaasPIIResponseFailed) \
  F(SaasPIIResponseReadFailed) \
  F(SaasPIIResultParseError) \
  F(SaasPIICheckBypass) \
  F(SaasPIIServerResponseErr) \
  F(SaasPIIUnmarshalErr) \
  F(SaasPIIQueueBypass) \
  F(PIIValidCacheHit) \
  F(PIIExpiredCacheHit) \
  F(PIICacheNotPresent) \
  F(PIIUnsupportedContentBypass) \
  F(PIIQueryFieldAnonymizations) \
  F(PIIJSONBodyAnonymizations) \
  F(PIIFormBodyAnonymizations) \
  F(PIITextBodyAnonymizations) \
  F(PIIMsgsDuringResultPending) \
  F(PIIValidCacheTimeouts) \
  F(PIIFailedCacheTimeouts) \
  F(PIIIncorrectDataType) \
  F(PIIRedactionSkip) \
  F(PIIQueryMapUMFailed) \
  F(PIISkippedListLarge) \
  F(PIIQueryToJSONFail) \
  F(CacheCreatedDataPath) \
  F(InvalidTokenScheme) \
  F(SkippedBodyAnonymization)

DORRIK_STATS_RECORD(PIIStatsType, DORRIK_PIISTATS_FIELDS)

// 30 fields.
#define DORRIK_OPEN_APISTATS_FIELDS(F, K, U) \
  F(Received) \
  F(SkipNoURI) \
  F(UnknownMethod) \
  F(HostUnavailable) \
  K(SchemaUnavailable, "SchemaUnavailable+HostUnavailable") \
  F(RouteFailed) \
  F(RouteMethodFailed) \
  F(RouteOperationMissing) \
  F(PathParamFailed) \
  F(QueryParamFailed) \
  F(HeaderParamFailed) \
  F(CookieParamFailed) \
  F(RequestBodyFailed) \
  F(RequestSecurityFailed) \
  F(ResponseCodeFailed) \
  F(ResponseDataFailed) \
  K(UnknownError, "UnknownError+UnknownError") \
  F(WhiteListedAPI) \
  F(BlackListedAPI) \
  F(WhiteListedRule) \
  F(Unknown) \
  F(NoPolicy) \
  F(ResponseSkipped) \
  F(ParamNew) \
  F(ParamDataTypeMismatch) \
  F(ParamMissingMandatory) \
  F(ParamRangeMismatch) \
  F(ContentTypeUnknown) \
  F(PolicyIgnore) \
  F(SkippedErrors)

DORRIK_STATS_RECORD(OpenAPIStatsType, DORRIK_OPEN_APISTATS_FIELDS)

// 5 fields. What the HTTP listeners' limits turned away: the times a
// listener reached its connection cap (each time it stops accepting), the
// connections closed at once because their peer held its share of the cap,
// and the request bodies answered 503 because the shared budget, their
// connection's ceiling or their peer's ceiling had no room.
#define DORRIK_HTTP_LISTENER_STATS_FIELDS(F, K, U) \
  F(ConnectionCapReached) \
  F(PeerConnectionsRefused) \
  F(BodyBudgetRefused) \
  F(BodyConnectionCeilingRefused) \
  F(BodyPeerCeilingRefused)

DORRIK_STATS_RECORD(HTTPListenerStatsType, DORRIK_HTTP_LISTENER_STATS_FIELDS)

// The live records. Counted by:
inline TrafficStatsType TrafficStats;            // intake, normalization, pipeline, upload encoding
// The type has a member with the same name as this global, so SaasStats.SaasStats is a single
// counter, written as "SaasStatsCounter", while SaasStats alone is the whole record. Being an
// inline variable, it is one object shared by every source file that includes the header. Its
// atomics are constant-initialized, so they hold zero before any constructor of another global
// runs and may be counted from there.
inline SaasStatsType SaasStats;                  // the cloud connector
// Sharing the type with SaasStats means sharing its JSON keys: both objects write
// "SaasMessagesCounter", and only the place where the caller puts each object tells them apart. A
// field added to DORRIK_SAAS_STATS_FIELDS appears in both records, but the values are separate,
// and clearing one leaves the other as it was.
inline SaasStatsType LogStats;                   // the logging connector
// Fields are loaded one after the other, not as one snapshot, so counters that get compared can be
// slightly out of step. If AsyncEnqueueCount is read as 10 and one more message is then queued and
// taken before AsyncDequeueCount is read, that one can read 11. Code that subtracts the two must
// allow for this, since 10 minus 11 in uint64_t wraps to a huge number.
inline QueueStatsType QueueStats;                // the record queues and their users
// MaxInstances is the one U entry in these lists, a 32-bit atomic. The Inc and Add of
// stats_record.h take a 64-bit atomic and do not bind to it, so it is set with its own store. A
// callback given to ForEachField must accept both widths, for example as a generic lambda. Clear
// zeroes this value along with the counters, and it then stays out of the JSON until something
// stores it again.
inline WAFStatsType WAFStats;                    // the firewall module
// Declared through the sharded macro, so its seven counters at 1 KiB each take about 7 KiB. The
// clear and JSON macros are the same ones the plain records use, which works only while
// ShardedCounter offers store and load with a memory order argument. A U entry added to this list
// would still become a plain 32-bit atomic, because DORRIK_STATS_RECORD_OF_ names that declaration
// itself for both kinds of record.
inline FilterStatsType IngressFilterStats;       // the ingress bypass filter
// A second object of the same type keeps the two directions apart at the cost of another 7 KiB.
// Code that counts for either filter can take a FilterStatsType& and be handed one or the other.
// The JSON keys are identical in both, so the two objects must be written under different outer
// keys.
inline FilterStatsType EgressFilterStats;        // the egress bypass filter
// Every entry here is an F, so the JSON key is the member name itself, made by the # operator in
// the macro. Renaming a member therefore renames its key for whoever reads the statistics. To
// change only the C++ name, turn F(Old) into K(New, "Old"), which keeps the output as it was.
inline PIIStatsType PIIGlobalStats;              // the personal-data module
// Two entries need K because their keys contain a plus sign and could not be member names. The
// plus is only text, and the writer adds nothing up: with HostUnavailable at 2 and
// SchemaUnavailable at 3 the output holds "HostUnavailable":2 and
// "SchemaUnavailable+HostUnavailable":3. Both keys go out unescaped, so a key given to K must not
// contain a quote or a backslash.
inline OpenAPIStatsType OpenAPIStats;            // the OpenAPI validation module
inline piiHeaderRedactionCountersType HeadersRedactedStats;  // nothing counts here yet
// This record holds what depends on the particular listener, with the listener's name built into
// the member name. A new listener therefore needs its own pair of entries in the list, one for
// bodies cut to the cap and one for bodies answered 413. Refusals with 503 for lack of body budget
// are counted in HTTPListenerStats instead.
inline ListnerStatsType ListnerStats;            // the intake listeners
// Also a sharded record, about 7 KiB for its seven counters. Its members are ShardedCounter
// objects, so code that keeps a reference to one must name that type or use auto; a
// std::atomic<uint64_t>& will not bind. Calls through Inc and Add read the same for both kinds, so
// moving a record between plain and sharded mostly means changing the macro that declares it.
inline ActionEnforcerStatsType ActionEnforcerStats;
// ForEachField on this record first calls fn with "IPReputationBlockCount" and a reference to that
// counter, then goes on in list order. The reference is writable, so the callback can change the
// value, and the method cannot be called on a const record. The key views a string literal and may
// be kept after the call. Unlike AppendJson, the visit includes fields that are zero.
inline IPReputationStatsType IPReputationStats;
// Nothing in the record marks whether a member is a running total or a latest value; that depends
// on how it is written. For a member such as KeysRetainedLastFlush, flushes of 40 and then 25
// leave 25 if each one stores its number, but 65 if each one adds it. A latest value of zero is
// left out of the JSON, so it looks the same as a value that was never set.
inline AlertThrottlingStatsType AlertThrottlingStats;
// The record holds only raw sums and counts, so a mean is left to the reader.
// RespCodeExecutionTimeMicroAcc at 1000 over RespCodeExecutionCount at 4 gives 250. As zero values
// are missing from the JSON, a reader has to take an absent count as zero and skip the division.
inline MetaDataStatsType MetaDataStats;          // the metadata library
// Names such as UnknownMethod also occur in OpenAPIStatsType. The struct scope keeps the C++
// members apart, but the JSON keys are equal, so this record has to be written as an object of its
// own and not merged with others into one flat object.
inline APIInferencerStatsType APIInferencerStats;  // the route tree and the API path lookup
// Inc on these members is a single atomic add that neither allocates nor throws, so it can be
// called inside a catch block, even one that handles a failed allocation. AppendJson is different:
// it grows a std::string and can throw.
inline ExceptionStatsType ExceptionStats;        // the exception handler
// The order of the list fixes both the order of the JSON keys and the memory layout of the struct.
// An entry put in the middle moves every member after it, so all code that includes this header
// must be rebuilt together; otherwise separately built parts would count into different offsets of
// the same object.
inline SensorStatsType SensorStats;              // sensor routes and configuration
// These are totals for the whole process since start or the last Clear, with no split by
// application or session. A rate comes from two readings: CacheHits at 500 and later at 620 means
// 120 in between. If a Clear falls between them, the second reading can be the smaller one, and
// the unsigned difference then wraps, so compare before subtracting.
inline ControlParamGlobalStatsType ControlParamStats;
// The remark on CacheEvicted in the list is a block comment for a reason. Lines ending in a
// backslash are joined before comments are removed, so a // comment on any line but the last would
// swallow all the entries after it. The record has no field for the current number of sessions;
// CacheCreated, CacheTimedout and CacheEvicted are independent counters that nothing here balances
// against each other.
inline SessionGlobalStatsType SessionGlobalStats;
// AppendJson writes only the inner object; the outer key comes from the caller.
// ObjectWriter::Key("PerAPIIdentity") appends the key and returns the string, and AppendJson on
// that string adds the value, giving {"PerAPIIdentity":{"Invoked":5}} once the outer writer is
// closed. With every value zero the key still appears, followed by {}. Forgetting Close on the
// outer writer leaves the JSON without its last brace, as there is no destructor that adds it.
inline StatsPerAPIIdentityType PerAPIIdentityStats;  // the smart engine's identity check
// No counter implies another. TokenExpired and TokenExpiredActionIgnore are separate members, so
// code that wants an event to show in both must count both. The same goes for Invoked, which does
// not rise by itself when one of the outcomes is counted.
inline StatsBrokenUserAuthType BrokenUserAuthStats;
// Records cannot be copied or assigned, because std::atomic deletes both operations. Pass them by
// reference, and to keep values for later load the fields one by one, for instance through
// ForEachField, or keep the JSON text.
inline DecryptionStatsType DecryptionStats;
// Counting is relaxed, so each add is exact but orders nothing else. A thread that sees
// PolicyInvalidation go up may not yet see the cache change made just before it. Use these values
// for display only, not as a signal between threads. A Clear that runs beside counting threads is
// likewise no single step: an add that comes after the store to its field survives, an earlier one
// is erased.
inline LocationCacheStatsType AuthLocationCacheStats;
// One record serves all HTTP listeners, so a value here does not tell which of them refused.
// ConnectionCapReached counts stops in accepting, not connections kept waiting: one stop with 50
// peers waiting adds 1. The three body counters name the limit that had no room, so 4, 2 and 1
// stand for seven refusals when each is counted under one cause. A global added below this one is
// not registered anywhere by its declaration; its reset and its output have to be called for it by
// name.
inline HTTPListenerStatsType HTTPListenerStats;  // the HTTP listeners' limits (core/http)

}  // namespace dorrik
