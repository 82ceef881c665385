// The process_* metrics every Prometheus client library exposes by default,
// named as the standard clients name them, read from /proc/self at each
// scrape: CPU seconds, resident and virtual memory, open and allowed file
// descriptors, and the start time.
#pragma once

#include <vector>

#include <prometheus/metric_family.h>

std::vector<prometheus::MetricFamily> processMetrics();
