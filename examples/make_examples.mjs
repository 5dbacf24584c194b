// Writes the two example data files of the guides with a fixed seed, so that running it
// again gives the same bytes:
//   examples/profiles.csv        300 objects in five clear profile groups
//   examples/noisy_profiles.csv  the same kind of table with more scatter and 20 outliers
// Run: node examples/make_examples.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const INDICATORS = ['employment', 'income', 'housing', 'schools', 'health',
  'transport', 'broadband', 'green_space', 'safety', 'culture'];

// Mean profiles, one value per indicator. Any two differ by at least 0.5 in some indicator.
const SHAPES = {
  rising: [0.15, 0.23, 0.31, 0.38, 0.46, 0.54, 0.62, 0.69, 0.77, 0.85],
  falling: [0.85, 0.77, 0.69, 0.62, 0.54, 0.46, 0.38, 0.31, 0.23, 0.15],
  high: [0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75],
  low: [0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25],
  peak: [0.2, 0.3, 0.5, 0.7, 0.85, 0.85, 0.7, 0.5, 0.3, 0.2],
  valley: [0.8, 0.7, 0.5, 0.3, 0.15, 0.15, 0.3, 0.5, 0.7, 0.8],
};

// mulberry32: a small 32-bit generator, enough for example data.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const clamp = (value) => Math.min(1, Math.max(0, value));

// Every value of a group's object is its profile's value plus a scatter: 'uniform', evenly
// between -spread and spread; 'bell', bell-shaped with standard deviation spread (the sum of
// four uniform draws, so plain arithmetic gives the same bytes everywhere). Outliers take
// uniform values between 0 and 1. The rows are shuffled and labelled P001, P002, … in file
// order. Returns the CSV text and the group of every label ('outlier' for the outliers).
function make_table({ seed, groups, scatter, spread, outliers }) {
  const random = generator(seed);
  const bell = () => (random() + random() + random() + random() - 2) * Math.sqrt(3);
  const deviation = () => (scatter === 'bell' ? bell() : 2 * random() - 1) * spread;
  const rows = [];
  for (const [shape, count] of groups) {
    for (let i = 0; i < count; i += 1) {
      rows.push({ group: shape, values: SHAPES[shape].map((centre) => clamp(centre + deviation())) });
    }
  }
  for (let i = 0; i < outliers; i += 1) {
    rows.push({ group: 'outlier', values: INDICATORS.map(() => random()) });
  }
  for (let i = rows.length - 1; i > 0; i -= 1) {
    const j = Math.floor(random() * (i + 1));
    [rows[i], rows[j]] = [rows[j], rows[i]];
  }
  const width = String(rows.length).length < 3 ? 3 : String(rows.length).length;
  const lines = [['Object', ...INDICATORS].join(',')];
  const group_of = {};
  rows.forEach((row, i) => {
    const label = `P${String(i + 1).padStart(width, '0')}`;
    group_of[label] = row.group;
    lines.push([label, ...row.values.map((value) => value.toFixed(3))].join(','));
  });
  return { text: lines.join('\n') + '\n', group_of };
}

// The clear file: groups 0.08 wide at most, 0.5 apart at least, so a fixed tube with
// eps 0.1 around any object holds its whole group and nothing else.
export const profiles = () => make_table({
  seed: 20240611,
  groups: [['rising', 70], ['falling', 60], ['high', 55], ['low', 65], ['peak', 50]],
  scatter: 'uniform',
  spread: 0.04,
  outliers: 0,
});

// The noisy file: groups with a bell-shaped scatter of 0.05 (up to 0.17 from the profile),
// and outliers that belong to no group.
export const noisy_profiles = () => make_table({
  seed: 19700101,
  groups: [['rising', 70], ['falling', 65], ['peak', 60], ['valley', 65]],
  scatter: 'bell',
  spread: 0.05,
  outliers: 20,
});

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const folder = new URL('./', import.meta.url);
  writeFileSync(new URL('profiles.csv', folder), profiles().text);
  writeFileSync(new URL('noisy_profiles.csv', folder), noisy_profiles().text);
}
