// A small OpenTelemetry Collector for the export tests: the official OTLP
// receiver (gRPC and HTTP) and one exporter of its own, "jsonlines", that
// appends every batch it receives to a file as one line of OTLP/JSON
// ({"signal": "traces"|"metrics"|"logs", "data": <the request as OTLP/JSON>}),
// so a test reads back exactly what arrived. Built from the collector's
// official Go modules, all at one release (go.mod).
package main

import (
	"context"
	"encoding/json"
	"errors"
	"log"
	"os"
	"sync"

	"go.opentelemetry.io/collector/component"
	"go.opentelemetry.io/collector/confmap"
	"go.opentelemetry.io/collector/confmap/provider/envprovider"
	"go.opentelemetry.io/collector/confmap/provider/fileprovider"
	"go.opentelemetry.io/collector/consumer"
	"go.opentelemetry.io/collector/exporter"
	"go.opentelemetry.io/collector/otelcol"
	"go.opentelemetry.io/collector/pdata/plog"
	"go.opentelemetry.io/collector/pdata/pmetric"
	"go.opentelemetry.io/collector/pdata/ptrace"
	"go.opentelemetry.io/collector/receiver"
	"go.opentelemetry.io/collector/receiver/otlpreceiver"
	"go.opentelemetry.io/collector/service/telemetry/otelconftelemetry"
)

type jsonLinesConfig struct {
	Path string `mapstructure:"path"`
}

func (c *jsonLinesConfig) Validate() error {
	if c.Path == "" {
		return errors.New("path must be set")
	}
	return nil
}

// One writer per file, shared by the three signals' exporters.
type jsonLinesWriter struct {
	mu   sync.Mutex
	file *os.File
	refs int
}

var (
	writersMu sync.Mutex
	writers   = map[string]*jsonLinesWriter{}
)

func openWriter(path string) (*jsonLinesWriter, error) {
	writersMu.Lock()
	defer writersMu.Unlock()
	if w, ok := writers[path]; ok {
		w.refs++
		return w, nil
	}
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
	if err != nil {
		return nil, err
	}
	w := &jsonLinesWriter{file: f, refs: 1}
	writers[path] = w
	return w, nil
}

func closeWriter(path string) error {
	writersMu.Lock()
	defer writersMu.Unlock()
	w, ok := writers[path]
	if !ok {
		return nil
	}
	w.refs--
	if w.refs > 0 {
		return nil
	}
	delete(writers, path)
	return w.file.Close()
}

func (w *jsonLinesWriter) write(signal string, data []byte) error {
	line, err := json.Marshal(struct {
		Signal string          `json:"signal"`
		Data   json.RawMessage `json:"data"`
	}{signal, data})
	if err != nil {
		return err
	}
	line = append(line, '\n')
	w.mu.Lock()
	defer w.mu.Unlock()
	if _, err := w.file.Write(line); err != nil {
		return err
	}
	return w.file.Sync()
}

type jsonLinesExporter struct {
	path   string
	writer *jsonLinesWriter
}

func (e *jsonLinesExporter) Start(context.Context, component.Host) error {
	w, err := openWriter(e.path)
	e.writer = w
	return err
}

func (e *jsonLinesExporter) Shutdown(context.Context) error {
	if e.writer == nil {
		return nil
	}
	return closeWriter(e.path)
}

func (e *jsonLinesExporter) Capabilities() consumer.Capabilities {
	return consumer.Capabilities{MutatesData: false}
}

func (e *jsonLinesExporter) ConsumeTraces(_ context.Context, td ptrace.Traces) error {
	b, err := (&ptrace.JSONMarshaler{}).MarshalTraces(td)
	if err != nil {
		return err
	}
	return e.writer.write("traces", b)
}

func (e *jsonLinesExporter) ConsumeMetrics(_ context.Context, md pmetric.Metrics) error {
	b, err := (&pmetric.JSONMarshaler{}).MarshalMetrics(md)
	if err != nil {
		return err
	}
	return e.writer.write("metrics", b)
}

func (e *jsonLinesExporter) ConsumeLogs(_ context.Context, ld plog.Logs) error {
	b, err := (&plog.JSONMarshaler{}).MarshalLogs(ld)
	if err != nil {
		return err
	}
	return e.writer.write("logs", b)
}

func newExporter(_ context.Context, _ exporter.Settings, cfg component.Config) (*jsonLinesExporter, error) {
	return &jsonLinesExporter{path: cfg.(*jsonLinesConfig).Path}, nil
}

func jsonLinesFactory() exporter.Factory {
	return exporter.NewFactory(
		component.MustNewType("jsonlines"),
		func() component.Config { return &jsonLinesConfig{} },
		exporter.WithTraces(func(ctx context.Context, set exporter.Settings, cfg component.Config) (exporter.Traces, error) {
			return newExporter(ctx, set, cfg)
		}, component.StabilityLevelDevelopment),
		exporter.WithMetrics(func(ctx context.Context, set exporter.Settings, cfg component.Config) (exporter.Metrics, error) {
			return newExporter(ctx, set, cfg)
		}, component.StabilityLevelDevelopment),
		exporter.WithLogs(func(ctx context.Context, set exporter.Settings, cfg component.Config) (exporter.Logs, error) {
			return newExporter(ctx, set, cfg)
		}, component.StabilityLevelDevelopment),
	)
}

func components() (otelcol.Factories, error) {
	otlp := otlpreceiver.NewFactory()
	jl := jsonLinesFactory()
	return otelcol.Factories{
		Receivers: map[component.Type]receiver.Factory{otlp.Type(): otlp},
		Exporters: map[component.Type]exporter.Factory{jl.Type(): jl},
		Telemetry: otelconftelemetry.NewFactory(),
	}, nil
}

func main() {
	set := otelcol.CollectorSettings{
		BuildInfo: component.BuildInfo{
			Command:     "tavri-test-collector",
			Description: "OpenTelemetry Collector for the tavri export tests",
			Version:     "0.165.0",
		},
		Factories: components,
		ConfigProviderSettings: otelcol.ConfigProviderSettings{
			ResolverSettings: confmap.ResolverSettings{
				ProviderFactories: []confmap.ProviderFactory{fileprovider.NewFactory(), envprovider.NewFactory()},
				DefaultScheme:     "env",
			},
		},
	}
	if err := otelcol.NewCommand(set).Execute(); err != nil {
		log.Fatal(err)
	}
}
