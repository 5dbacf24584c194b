// One trace as a path over the indicators, for the worker that strokes all traces and for
// the highlight the page draws over them: `y` holds the traces' values, `m` to a trace,
// and a value that is not a number leaves a gap.
export function trace_path(path, y, m, t, { ax, bx, ay, by }) {
  let pen = false;
  const at = t * m;
  for (let j = 0; j < m; j += 1) {
    const value = y[at + j];
    if (value !== value) { pen = false; continue; }  // NaN: a gap
    const px = ax + bx * j;
    const py = ay + by * value;
    if (pen) path.lineTo(px, py);
    else { path.moveTo(px, py); pen = true; }
  }
}
