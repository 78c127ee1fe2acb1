// Sends one runtime's telemetry to the collector with the OpenTelemetry
// JavaScript exporters: one log record and its token metrics, shaped as the
// runtime named by --shape sends them.
//   node send.mjs --protocol grpc|proto|http --grpc PORT --http PORT
//                 --shape claude|codex|gemini --session ID
import { parseArgs } from 'node:util';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { LoggerProvider, SimpleLogRecordProcessor } from '@opentelemetry/sdk-logs';
import {
  MeterProvider, PeriodicExportingMetricReader, AggregationTemporality,
} from '@opentelemetry/sdk-metrics';
import { OTLPLogExporter as LogsGRPC } from '@opentelemetry/exporter-logs-otlp-grpc';
import { OTLPLogExporter as LogsProto } from '@opentelemetry/exporter-logs-otlp-proto';
import { OTLPLogExporter as LogsHTTP } from '@opentelemetry/exporter-logs-otlp-http';
import { OTLPMetricExporter as MetricsGRPC } from '@opentelemetry/exporter-metrics-otlp-grpc';
import { OTLPMetricExporter as MetricsProto } from '@opentelemetry/exporter-metrics-otlp-proto';
import { OTLPMetricExporter as MetricsHTTP } from '@opentelemetry/exporter-metrics-otlp-http';

const { values: a } = parseArgs({
  options: {
    protocol: { type: 'string' }, grpc: { type: 'string' }, http: { type: 'string' },
    shape: { type: 'string' }, session: { type: 'string' },
  },
});

const shapes = {
  claude: {
    service: 'claude-code',
    event: 'claude_code.api_request',
    attributes: {
      'event.name': 'api_request', 'session.id': a.session, model: 'claude-sonnet-4-5',
      input_tokens: 1200, output_tokens: 340, cache_read_tokens: 5000,
      cache_creation_tokens: 60, cost_usd: 0.0123, duration_ms: 900,
      // A secret the collector must never write as is.
      tool_parameters: 'curl -H "Authorization: Bearer sk-ant-api03-Zq7hX2mN4pL9vR3tK8wY6bC1dF5gJ0sA"',
    },
    metric: 'claude_code.token.usage',
    points: [['input', 1200], ['output', 340]],
    session_key: 'session.id',
  },
  codex: {
    service: 'codex_cli_rs',
    event: 'codex.sse_event',
    attributes: {
      'event.kind': 'response.completed', 'conversation.id': a.session, model: 'gpt-5-codex',
      input_token_count: 800, output_token_count: 90, cached_token_count: 300,
      reasoning_token_count: 40,
    },
    metric: 'codex.turn.token_usage',
    points: [['input', 800], ['output', 90]],
    session_key: 'conversation.id',
  },
  gemini: {
    service: 'gemini-cli',
    event: 'gemini_cli.api_response',
    attributes: {
      'event.name': 'gemini_cli.api_response', 'session.id': a.session, model: 'gemini-2.5-pro',
      input_token_count: 700, output_token_count: 70, cached_content_token_count: 10,
      thoughts_token_count: 20,
    },
    metric: 'gemini_cli.token.usage',
    points: [['input', 700], ['output', 70]],
    session_key: 'session.id',
  },
};
const shape = shapes[a.shape];
const grpcURL = `http://127.0.0.1:${a.grpc}`;
const logsURL = `http://127.0.0.1:${a.http}/v1/logs`;
const metricsURL = `http://127.0.0.1:${a.http}/v1/metrics`;
const temporality = { temporalityPreference: AggregationTemporality.CUMULATIVE };
const exporters = {
  grpc: () => [new LogsGRPC({ url: grpcURL }), new MetricsGRPC({ url: grpcURL, ...temporality })],
  proto: () => [new LogsProto({ url: logsURL }),
    new MetricsProto({ url: metricsURL, ...temporality })],
  http: () => [new LogsHTTP({ url: logsURL }), new MetricsHTTP({ url: metricsURL, ...temporality })],
};
const [logExporter, metricExporter] = exporters[a.protocol]();
const resource = resourceFromAttributes({ 'service.name': shape.service, 'service.version': '1.0.0' });

const logs = new LoggerProvider({ resource, processors: [new SimpleLogRecordProcessor({ exporter: logExporter })] });
logs.getLogger('runtime').emit({ eventName: shape.event, body: shape.event, attributes: shape.attributes });
await logs.forceFlush();
await logs.shutdown();

const reader = new PeriodicExportingMetricReader({ exporter: metricExporter, exportIntervalMillis: 60000 });
const meters = new MeterProvider({ resource, readers: [reader] });
const counter = meters.getMeter('runtime').createCounter(shape.metric);
for (const [type, n] of shape.points) {
  counter.add(n, { type, [shape.session_key]: a.session, model: shape.attributes.model });
}
// Shutting down collects and exports once; the cumulative points go out once.
await meters.shutdown();
