// The density of many traces: how many of them cross each pixel, counted by stepping along
// every segment one pixel at a time, and shown on a scale from LightSkyBlue (one line) to
// DarkBlue (the most lines any pixel has), logarithmic so that the few lines at the edges
// of a big pattern stay as visible as its crowded middle.
export const DENSITY_FEW = [135, 206, 250];   // LightSkyBlue
export const DENSITY_MANY = [0, 0, 139];      // DarkBlue

// The colour of a pixel crossed by `count` of at most `max` lines, as [r, g, b].
export function density_colour(count, max) {
  const share = max > 1 ? Math.log(count) / Math.log(max) : 0;
  return DENSITY_FEW.map((few, k) => Math.round(few + (DENSITY_MANY[k] - few) * share));
}

// The traces `traces` of `y` (m values each, NaN a gap) as an image of the plot area
// `area` (CSS pixels; `ratio` device pixels to one) of a canvas `width` x `height` device
// pixels, through the transform `to`: {pixels (ImageData), left, top, max}, or null when
// the area is empty. A trace counts once in a pixel, also where its segments meet.
export function density_image(y, m, traces, to, ratio, area, width, height) {
  const left = Math.max(0, Math.floor(area.left * ratio));
  const top = Math.max(0, Math.floor(area.top * ratio));
  const right = Math.min(width, Math.ceil(area.right * ratio));
  const bottom = Math.min(height, Math.ceil(area.bottom * ratio));
  const w = right - left;
  const h = bottom - top;
  if (w <= 0 || h <= 0) return null;
  const counts = new Uint32Array(w * h);
  const ax = to.ax * ratio - left;
  const bx = to.bx * ratio;
  const ay = to.ay * ratio - top;
  const by = to.by * ratio;
  const count_at = (x, yy) => {
    const px = Math.round(x);
    const py = Math.round(yy);
    if (px >= 0 && px < w && py >= 0 && py < h) counts[py * w + px] += 1;
  };
  for (const t of traces) {
    const at = t * m;
    let pen = false;
    let x0 = 0;
    let y0 = 0;
    for (let j = 0; j < m; j += 1) {
      const value = y[at + j];
      if (value !== value) { pen = false; continue; }
      const x1 = ax + bx * j;
      const y1 = ay + by * value;
      if (!pen) {
        count_at(x1, y1);
        pen = true;
      } else {
        // One pixel per step along the longer axis; the first point is the last segment's.
        const steps = Math.max(1, Math.ceil(Math.max(Math.abs(x1 - x0), Math.abs(y1 - y0))));
        const dx = (x1 - x0) / steps;
        const dy = (y1 - y0) / steps;
        for (let s = 1; s <= steps; s += 1) count_at(x0 + dx * s, y0 + dy * s);
      }
      x0 = x1;
      y0 = y1;
    }
  }
  let max = 0;
  for (let i = 0; i < counts.length; i += 1) if (counts[i] > max) max = counts[i];
  const pixels = new ImageData(w, h);
  const data = pixels.data;
  const palette = new Map();
  for (let i = 0; i < counts.length; i += 1) {
    const count = counts[i];
    if (!count) continue;
    let colour = palette.get(count);
    if (!colour) palette.set(count, colour = density_colour(count, max));
    data[4 * i] = colour[0];
    data[4 * i + 1] = colour[1];
    data[4 * i + 2] = colour[2];
    data[4 * i + 3] = 255;
  }
  return { pixels, left, top, max };
}
