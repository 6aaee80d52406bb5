// The statistics page's charts: ECharts with only the chart kinds and parts
// the page draws, so that its bundle carries nothing else. Loaded with that
// page alone.
//
// Canvas, and tooltips drawn on it (richText): the HTML tooltip would bring
// style attributes that the pages' Content-Security-Policy refuses.
import { init, use } from 'echarts/core';
import { BarChart, LineChart } from 'echarts/charts';
import { GridComponent, LegendComponent, TooltipComponent } from 'echarts/components';
import { CanvasRenderer } from 'echarts/renderers';

use([BarChart, LineChart, GridComponent, LegendComponent, TooltipComponent, CanvasRenderer]);

export function initChart(el) {
  return init(el, null, { renderer: 'canvas' });
}

const tooltip = (trigger) => ({ trigger, renderMode: 'richText', confine: true });

// Bars of visitors by province, the largest on top, each labelled with its share.
export function provinceOption(rows, seriesName) {
  const shown = [...rows].reverse();
  return {
    animation: false,
    tooltip: tooltip('axis'),
    grid: { left: 8, right: 72, top: 8, bottom: 8, containLabel: true },
    xAxis: { type: 'value', minInterval: 1 },
    yAxis: { type: 'category', data: shown.map((r) => r.province) },
    series: [{
      name: seriesName,
      type: 'bar',
      data: shown.map((r) => Number(r.sums) || 0),
      label: { show: true, position: 'right', formatter: (p) => `${p.value} (${shown[p.dataIndex].rate})` },
    }],
  };
}

// One line per counter over the days.
export function dailyOption(days, lines) {
  return {
    animation: false,
    tooltip: tooltip('axis'),
    legend: { top: 0 },
    grid: { left: 8, right: 16, top: 36, bottom: 8, containLabel: true },
    xAxis: { type: 'category', data: days, boundaryGap: false },
    yAxis: { type: 'value', minInterval: 1 },
    series: lines.map(({ name, values }) => ({ name, type: 'line', data: values, showSymbol: days.length <= 62 })),
  };
}
