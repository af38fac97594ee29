// Exports one server span with the OpenTelemetry SDK and prints its span id.
//
//   node export_span.js grpc http://127.0.0.1:9009
//   node export_span.js http http://127.0.0.1:9009/v1/traces
//
// Exits non-zero when the export fails.
'use strict';

const api = require('@opentelemetry/api');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { BasicTracerProvider, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');

const [transport, url] = process.argv.slice(2);
const { OTLPTraceExporter } = require(transport === 'grpc'
  ? '@opentelemetry/exporter-trace-otlp-grpc'
  : '@opentelemetry/exporter-trace-otlp-http');

async function main() {
  const exporter = new OTLPTraceExporter({ url, timeoutMillis: 10000 });
  let failure = null;
  // Wraps the exporter to learn the outcome of the export itself.
  const checked = {
    export(spans, done) {
      exporter.export(spans, (result) => {
        if (result.code !== 0) failure = result.error || new Error('export failed');
        done(result);
      });
    },
    shutdown() { return exporter.shutdown(); },
    forceFlush() { return exporter.forceFlush ? exporter.forceFlush() : Promise.resolve(); },
  };
  const provider = new BasicTracerProvider({
    resource: resourceFromAttributes({ 'service.name': 'shop', 'process.pid': 42 }),
    spanProcessors: [new SimpleSpanProcessor(checked)],
  });
  const tracer = provider.getTracer('dorrik-it', '1.0.0');
  const span = tracer.startSpan('GET /api/items', {
    kind: api.SpanKind.SERVER,
    attributes: {
      'http.method': 'GET',
      'http.target': '/Api//Items/?q=1',
      'http.status_code': 0,
      'http.response.status_code': 404,
      'net.peer.ip': '10.0.0.7',
      'net.peer.port': 8080.9,
    },
  });
  span.end();
  await provider.forceFlush();
  await provider.shutdown();
  if (failure) {
    console.error('export failed:', failure.message || failure);
    process.exit(1);
  }
  console.log(span.spanContext().spanId);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
