import { formatMoney, moneyText } from '../lib/money';
import { plural } from '../lib/util';
import { Ranking } from '../charts';
import type { Metric, Summary } from '../types';
import { Card, Tile } from '../ui';

// Summaries from gateways that price requests carry "cost_micros"; older
// ones do not, and then no cost is shown at all (rather than a false 0).
export function hasCost(sum: Summary | null | undefined): sum is Summary {
  return !!sum && 'cost_micros' in sum;
}

export function CostTile(props: { title: string; sum: Summary | null }) {
  const sum = props.sum;
  if (!hasCost(sum)) return null;
  const unpriced = sum.unpriced_requests ?? 0;
  const value =
    typeof sum.cost_micros === 'number' ? (
      <>
        {formatMoney(sum.cost_micros)}
        {sum.currency ? <span class="unit"> {sum.currency}</span> : null}
      </>
    ) : (
      '—'
    );
  return <Tile title={props.title} value={value} sub={plural(unpriced, ' unpriced request', ' unpriced requests')} />;
}

// The first entries by cost; those of unknown cost are left out.
export function byCost(ms: Metric[] | null | undefined, n = 8): Metric[] {
  return (ms ?? [])
    .filter((m) => typeof m.cost_micros === 'number')
    .sort((a, b) => (b.cost_micros as number) - (a.cost_micros as number))
    .slice(0, n);
}

export function CostRankings(props: { sum: Summary | null; consumerName: (id: string) => string; modelName: (id: string) => string }) {
  const sum = props.sum;
  if (!hasCost(sum)) return null;
  const money = (v: number) => moneyText(v, sum.currency);
  return (
    <div class="grid2">
      <Card title="Cost by model">
        <Ranking format={money} points={byCost(sum.by_model).map((m) => ({ label: props.modelName(m.name), value: m.cost_micros as number }))} />
      </Card>
      <Card title="Cost by consumer">
        <Ranking format={money} points={byCost(sum.by_consumer).map((m) => ({ label: props.consumerName(m.name), value: m.cost_micros as number }))} />
      </Card>
    </div>
  );
}
