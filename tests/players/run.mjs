#!/usr/bin/env node
// Plays streams with real players (hls.js, dash.js, Shaka Player) in headless Chromium and
// judges each case by what the page sees: the video's time passes `minTime` seconds, and has
// moved on that far from its first frame (a live player starts well past 0), with decoded
// frames, the player reports no fatal error, a live playlist or manifest is fetched
// again, and (when asked) a text track carries cues. Shaka Player's error 4012 for key ids
// whose licence is still on its way (a new key of a rotating playlist, see page.html) is
// kept aside: the case passes once those keys are usable, and fails at its play limit when
// they never are.
//
// The cases share one browser, a few at a time: as many as the processor cores this runs on
// (at least 2, at most 8; `concurrency` or PLAYERS_CONCURRENCY sets another number). The cases of one
// `group` start together, before the others; once each of them shows its first frame (or
// has failed) the runner prints "playing: <group>", so that whoever feeds the streams can
// act on all of them at once (restart an encoder under them). Each case waits for one thing
// at a time, each wait with its own limit, and a case that fails says which wait ran out:
// the first frame (`limits.firstFrameSeconds` from opening the page), the playback
// (`limits.playSeconds` from the first frame, or from the break for a `discontinuity` case)
// and the break itself (`limits.breakSeconds` from the first frame).
//
//   node run.mjs cases.json      {"cases": [{"name", "player", "url", "live", "clearKeys", "textCues",
//                                             "minTime", "discontinuity", "maxSkipSeconds", "group",
//                                             "licenceDelaySeconds", "shakaConfig", "hlsConfig"}],
//                                 "concurrency", "limits": {"firstFrameSeconds", "playSeconds", "breakSeconds"}}
//   (`discontinuity`: a playlist carrying EXT-X-DISCONTINUITY, or an MPD with a second Period
//   (or one whose id is not "1"), must arrive while the case runs, and the video play on for
//   6 s of media after it; in DASH 6 s past the start of the Period after the break, and a
//   Period id seen again must keep its start; `maxSkipSeconds`: the video time may leap ahead
//   of the wall clock between two looks by this much at most, as over a gap in the media, and
//   not over media placed later than it belongs; a leap from the back edge of the player's
//   live window is a player catching up, printed and not counted; `licenceDelaySeconds`: Shaka
//   Player gets each licence that much later, as from a slow licence server; `shakaConfig`: a
//   configuration Shaka Player is given before it loads, e.g. {"manifest": {"hls": {...}}};
//   `hlsConfig`: members of hls.js's configuration in place of its defaults, e.g. {"fragLoadPolicy": {...}})
//   node run.mjs --self-test     streams made by ffmpeg, served by this script (checks the harness)
//   PLAYERS_CONSOLE=1            also prints each page's console (the players' own logs)
//   PLAYERS_DEBUG=1              Shaka's debug build and dash.js, logging at their debug level (printed
//                                with PLAYERS_CONSOLE; a failing case prints its page's last lines)
//   PLAYERS_TRACE=1              a failing case also lists (seconds since start: video time/frames)
//   PLAYERS_SAVE=dir             writes every playlist, segment and key the page fetched into dir
//                                (named: order, seconds since start, server port, file name)
//
// Exit status 0 when every case passed. A failing case prints the player's errors and events
// (dash.js: waiting, stalls, its live delay and latency), and the last requests the page made:
// when each was answered (seconds since the case started), with what status, how long after
// it was sent; then the last answer of each playlist or manifest, and of each playlist the
// last one that listed a gap.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { mkdtempSync, readFileSync, rmSync, existsSync, statSync, createReadStream } from 'node:fs';
import { createServer } from 'node:http';
import { availableParallelism, tmpdir } from 'node:os';
import { join, dirname, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const libraries = {
  'hls.js': join(here, 'node_modules/hls.js/dist/hls.min.js'),
  'dash.js': join(here, 'node_modules/dashjs/dist/modern/umd/dash.all.' + (process.env.PLAYERS_DEBUG ? 'debug' : 'min') + '.js'),
  'shaka': join(here, 'node_modules/shaka-player/dist/shaka-player.compiled' + (process.env.PLAYERS_DEBUG ? '.debug' : '') + '.js'),
};
const versions = {
  'hls.js': JSON.parse(readFileSync(join(here, 'node_modules/hls.js/package.json'))).version,
  'dash.js': JSON.parse(readFileSync(join(here, 'node_modules/dashjs/package.json'))).version,
  'shaka': JSON.parse(readFileSync(join(here, 'node_modules/shaka-player/package.json'))).version,
};
const types = { '.m3u8': 'application/vnd.apple.mpegurl', '.mpd': 'application/dash+xml', '.ts': 'video/mp2t',
                '.m4s': 'video/iso.segment', '.mp4': 'video/mp4', '.js': 'text/javascript', '.vtt': 'text/vtt' };

// Serves the case pages, the player libraries and (for the self-test) a media directory.
function startServer(cases, mediaDir) {
  const page = readFileSync(join(here, 'page.html'), 'utf8');
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const caseMatch = url.pathname.match(/^\/case\/(\d+)$/);
    if (caseMatch && cases[+caseMatch[1]]) {
      const c = cases[+caseMatch[1]];
      const html = page.replace('<script src="/lib/player.js"></script>',
        `<script>window.CASE = ${JSON.stringify({ ...c, debug: !!process.env.PLAYERS_DEBUG }).replace(/</g, '\\u003c')};</script>\n` +
        `<script src="/lib/${encodeURIComponent(c.player)}.js"></script>`);
      res.writeHead(200, { 'content-type': 'text/html' });
      return res.end(html);
    }
    // The wall clock for dash.js (live DASH players align themselves with it; only loopback is
    // reachable here, so not their default time servers).
    if (url.pathname === '/time') {
      res.writeHead(200, { 'content-type': 'text/plain', 'access-control-allow-origin': '*' });
      return res.end(new Date().toISOString());
    }
    const libMatch = url.pathname.match(/^\/lib\/(.+)\.js$/);
    if (libMatch && libraries[decodeURIComponent(libMatch[1])]) {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      return createReadStream(libraries[decodeURIComponent(libMatch[1])]).pipe(res);
    }
    if (mediaDir && url.pathname.startsWith('/media/')) {
      const file = normalize(join(mediaDir, decodeURIComponent(url.pathname.slice(7))));
      if (file.startsWith(mediaDir) && existsSync(file) && statSync(file).isFile()) {
        res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream' });
        return createReadStream(file).pipe(res);
      }
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The cases one browser plays at once at most, however many cores there are: its own
// processes are shared by every page, and beyond this the pages starve each other.
const kMostAtOnce = 8;

// How close to the start of its live window a player is at the window's back edge. hls.js
// moves a player only once it is behind the window's start (by more than its fragment
// look-up tolerance, a quarter of a second), to its live sync position, which can be the
// window's start after stalls.
const kBackEdgeSeconds = 10;
const kBackEdgeSecondsHlsJs = 0.5;

const defaultLimits = { firstFrameSeconds: 60, playSeconds: 60, breakSeconds: 120 };

// Plays one case; `onFirstFrame` runs once, when the video shows its first frame or the case
// ends without one.
async function runCase(browser, base, c, index, limits, onFirstFrame) {
  const started = Date.now();
  const context = await browser.newContext();
  const page = await context.newPage();
  const requests = [];
  const fetched = new Map();
  const answers = new Map();  // playlist or manifest path -> its last answer, for a failing case
  const gapAnswers = new Map();  // and the last one that listed a gap
  let marked = false;  // a playlist with a discontinuity arrived
  let markedAt = null;  // the video's time then
  let markedWall = null;  // and the wall clock (ms)
  let breakStart = null;  // DASH: the start (s) of the first Period after the break
  const periodStarts = new Map();  // DASH: Period id -> start (s) as first seen
  const manifestFaults = [];
  const sent = new Map();  // request -> when it was sent (ms since the case started)
  const since = () => ((Date.now() - started) / 1000).toFixed(1);
  page.on('request', (r) => sent.set(r, Date.now()));
  let saveCount = 0;
  page.on('response', (r) => {
    const at = sent.get(r.request());
    requests.push(`${since()}s ${r.status()} ${at === undefined ? '' : `after ${Date.now() - at} ms `}${r.url()}`);
    const path = new URL(r.url()).pathname;
    if (process.env.PLAYERS_SAVE && /\.(m3u8|ts|key)$/.test(path)) {
      const n = String(saveCount++).padStart(4, '0');
      const port = new URL(r.url()).port;
      r.body().then((b) => fs.writeFileSync(`${process.env.PLAYERS_SAVE}/${n}-${since()}-${port}-${path.split('/').pop()}`, b)).catch(() => {});
    }
    if (/\.(m3u8|mpd)$/.test(path)) {
      fetched.set(path, (fetched.get(path) || 0) + 1);
      const when = since();
      r.text().then((t) => {
        answers.set(path, `${when}s ${path}\n${t}`);
        if (t.includes('#EXT-X-GAP')) gapAnswers.set(path, `${when}s ${path}\n${t}`);
      }).catch(() => {});
    }
    if (c.discontinuity && /\.m3u8$/.test(path)) {
      r.text().then((t) => { if (t.includes('#EXT-X-DISCONTINUITY')) marked = true; }).catch(() => {});
    }
    if (c.discontinuity && /\.mpd$/.test(path)) {
      r.text().then((t) => {
        const periods = [...t.matchAll(/<Period\s+start="PT([0-9.]+)S"\s+id="([^"]*)"/g)].map((m) => ({ start: +m[1], id: m[2] }));
        for (const p of periods) {
          if (!periodStarts.has(p.id)) periodStarts.set(p.id, p.start);
          else if (periodStarts.get(p.id) !== p.start && manifestFaults.length < 4)
            manifestFaults.push(`Period ${p.id} moved from ${periodStarts.get(p.id)} to ${p.start}`);
        }
        if (periods.length >= 2 || periods.some((p) => p.id !== '1')) {
          marked = true;
          if (breakStart === null && periods.length >= 2) breakStart = periods[1].start;
        }
      }).catch(() => {});
    }
  });
  page.on('requestfailed', (r) => requests.push(`${since()}s FAILED ${r.url()} ${r.failure() && r.failure().errorText}`));
  const consoleLines = [];  // the page's last console lines, for a failing case
  page.on('console', (m) => {
    const line = `${since()}s ${m.text().slice(0, 400)}`;
    if (process.env.PLAYERS_CONSOLE) console.log(`[${index}] ${line}`);
    consoleLines.push(line);
    if (consoleLines.length > 200) consoleLines.shift();
  });
  page.on('pageerror', (e) => requests.push(`PAGE ERROR ${e.message}`));
  let firstFrameTold = false;
  const tellFirstFrame = () => { if (!firstFrameTold) { firstFrameTold = true; onFirstFrame(); } };
  const minTime = c.minTime ?? 4;
  let snap = null;
  let why = null;
  const trace = [];
  const catchUps = [];  // leaps into the live window after falling behind it
  let previous = null;  // the snapshot before
  let firstFrameWall = null;  // when the first frame was seen (ms)
  const end = (ok) => context.close().catch(() => {}).then(() => {
    tellFirstFrame();
    return ok
      ? { name: c.name, player: c.player, ok: true, firstFrameMs: snap.firstFrameMs, seconds: (Date.now() - started) / 1000, catchUps,
          keyWaits: snap.keyWaits || [] }
      : { name: c.name, player: c.player, ok: false, why, catchUps, snap: { ...snap, markedAt, breakStart }, fetched: Object.fromEntries(fetched),
          answers: [...gapAnswers.values()].map((t) => 'the last answer with a gap, at ' + t).concat([...answers.values()]),
          last: requests.slice(-30).concat(trace.length ? [trace.filter((t, i) => i % 4 === 0).slice(-40).join(' ')] : []),
          console: process.env.PLAYERS_DEBUG ? consoleLines.slice(-120) : [] };
  });
  try {
    await page.goto(`${base}/case/${index}`, { timeout: limits.firstFrameSeconds * 1000 });
  } catch (e) {
    why = `the page did not load within ${limits.firstFrameSeconds} s: ${e.message.split('\n')[0]}`;
    return end(false);
  }
  for (;;) {
    snap = await page.evaluate(() => window.snapshot());
    const now = Date.now();
    if (process.env.PLAYERS_TRACE) trace.push(`${((now - started) / 1000).toFixed(1)}:${snap.time.toFixed(2)}/${snap.frames}`);
    if (snap.errors.length) { why = 'player error'; break; }
    if (manifestFaults.length) { why = 'manifest: ' + manifestFaults.join('; '); break; }
    if (previous && previous.firstFrameTime !== null && c.maxSkipSeconds !== undefined) {
      const skipped = snap.time - previous.time - (snap.playedFor - previous.playedFor);
      // A player that falls back to the start of its live window is moved into it (Shaka
      // Player moves a buffering player that is within a few seconds of the start, by
      // about 5 s): a leap from the window's back edge is that catching up, not media placed
      // later than it belongs.
      const backEdge = c.player === 'hls.js' ? kBackEdgeSecondsHlsJs : kBackEdgeSeconds;
      const caughtUp = snap.range && previous.time < snap.range[0] + backEdge;
      if (skipped > c.maxSkipSeconds && caughtUp) {
        catchUps.push(`at ${since()}s from ${previous.time.toFixed(2)} to ${snap.time.toFixed(2)}, window from ${snap.range[0].toFixed(2)}`);
      } else if (skipped > c.maxSkipSeconds) {
        why = `skipped ${skipped.toFixed(1)} s of media from ${previous.time} (at most ${c.maxSkipSeconds} s allowed)`;
        break;
      }
    }
    previous = snap;
    if (snap.firstFrameTime === null) {
      if (now - started > limits.firstFrameSeconds * 1000) {
        why = `no first frame within ${limits.firstFrameSeconds} s of opening the page`;
        break;
      }
      await new Promise((r) => setTimeout(r, 250));
      continue;
    }
    if (firstFrameWall === null) {
      firstFrameWall = now;
      tellFirstFrame();
    }
    const refreshed = !c.live || [...fetched.values()].some((n) => n >= 2);
    const cuesOk = !c.textCues || snap.cues > 0;
    const advanced = snap.time - snap.firstFrameTime >= minTime && snap.time > minTime && snap.frames > 0;
    if (marked && markedAt === null) { markedAt = snap.time; markedWall = now; }
    const across = !c.discontinuity || (markedAt !== null && snap.time - (breakStart ?? markedAt) >= 6);
    // Shaka Player's keys that it missed for a moment (see page.html) must have come.
    const keysCame = waitedKeys(snap).length === 0;
    if (refreshed && cuesOk && advanced && across && keysCame) return end(true);
    // What it still waits for, against the limit of that wait.
    if (c.discontinuity && markedAt === null) {
      if (now - firstFrameWall > limits.breakSeconds * 1000) {
        why = `no ${/\.mpd/.test(c.url) ? 'manifest with a second Period' : 'playlist with a discontinuity'} within ${limits.breakSeconds} s of the first frame`;
        break;
      }
    } else if (now - (c.discontinuity ? markedWall : firstFrameWall) > limits.playSeconds * 1000) {
      const from = c.discontinuity ? 'the break' : 'the first frame';
      const missing = [];
      if (!advanced) missing.push(`the video moved ${(snap.time - snap.firstFrameTime).toFixed(1)} of ${minTime} s of media past its first frame`);
      if (!across) missing.push(`${(snap.time - (breakStart ?? markedAt)).toFixed(1)} of 6 s of media played past the break`);
      if (!refreshed) missing.push('the live playlist or manifest was not fetched again');
      if (!cuesOk) missing.push('no text cues');
      if (!keysCame) missing.push(`Shaka Player's keys ${waitedKeys(snap).join(', ')} did not become usable`);
      why = `within ${limits.playSeconds} s of ${from}: ${missing.join('; ')}`;
      break;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  return end(false);
}

// What the page showed when a case failed, short enough to stay on its FAIL line (the one
// line a CI log's tail keeps of it): the video's time, frames, ready state and buffered
// ranges, whether the player said it was buffering, and how often playlists were fetched.
function brief(r) {
  const s = r.snap;
  if (!s || s.time === undefined) return '';
  const fetches = Object.values(r.fetched || {}).reduce((a, b) => a + b, 0);
  const buffered = (s.buffered || []).map(([a, b]) => `${a.toFixed(1)}-${b.toFixed(1)}`).join(',');
  const last = (s.events || []).slice(-2).join('; ');
  const window = s.range ? `, window ${(+s.range[0]).toFixed(1)}-${(+s.range[1]).toFixed(1)}` : '';
  return ` [time ${(+s.time).toFixed(1)}${window}, frames ${s.frames}, ready ${s.readyState}, buffered ${buffered || 'none'}` +
         `${s.buffering === undefined ? '' : `, buffering ${s.buffering}`}, ${fetches} playlist fetches${last ? `, last events ${last}` : ''}]`;
}

// The keys that Shaka Player missed (error 4012, kept aside by the page) and that are not
// usable yet.
function waitedKeys(snap) {
  return (snap.keyWaits || []).filter((w) => w.usableAfter === null).flatMap((w) => w.keys);
}

// Runs the cases `concurrency` at a time, the cases of each group first and all at once;
// their results in the order of `cases`.
async function runAll(browser, base, cases, concurrency, limits) {
  const results = new Array(cases.length);
  const groups = new Map();  // group -> indexes of its cases not yet past their first frame
  for (const [i, c] of cases.entries()) if (c.group) groups.set(c.group, (groups.get(c.group) || new Set()).add(i));
  const order = [...cases.keys()].sort((a, b) => (cases[a].group ? 0 : 1) - (cases[b].group ? 0 : 1));
  let next = 0;
  let running = 0;
  return new Promise((resolve) => {
    const startMore = () => {
      while (next < order.length && (running < concurrency || cases[order[next]].group)) {
        const i = order[next++];
        const c = cases[i];
        running++;
        const onFirstFrame = () => {
          const waiting = c.group && groups.get(c.group);
          if (!waiting) return;
          waiting.delete(i);
          if (waiting.size === 0) {
            groups.delete(c.group);
            console.log(`playing: ${c.group}`);
          }
        };
        runCase(browser, base, c, i, limits, onFirstFrame)
          .catch((e) => ({ name: c.name, player: c.player, ok: false, why: String(e && e.stack || e), snap: null, fetched: {}, answers: [], last: [] }))
          .then((r) => {
            onFirstFrame();
            results[i] = r;
            console.log(`${r.ok ? 'played' : 'failed'}: ${c.player} / ${c.name} (${running - 1} still running)`);
            running--;
            if (next >= order.length && running === 0) resolve(results);
            else startMore();
          });
      }
    };
    if (order.length === 0) resolve(results);
    else startMore();
  });
}

function selfTestCases(mediaDir) {
  const ff = (args) => {
    const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
      'testsrc2=size=640x360:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '10',
      '-c:v', 'libx264', '-preset', 'veryfast', '-g', '50', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', ...args],
      { stdio: 'inherit' });
    if (r.status !== 0) throw new Error('ffmpeg failed: ' + args.join(' '));
  };
  for (const d of ['ts', 'fmp4', 'dash']) spawnSync('mkdir', ['-p', join(mediaDir, d)]);
  ff(['-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod', join(mediaDir, 'ts/index.m3u8')]);
  ff(['-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod', '-hls_segment_type', 'fmp4',
      join(mediaDir, 'fmp4/index.m3u8')]);
  ff(['-f', 'dash', '-seg_duration', '2', join(mediaDir, 'dash/manifest.mpd')]);
  return [
    { name: 'ts hls', player: 'hls.js', url: '/media/ts/index.m3u8' },
    { name: 'ts hls', player: 'shaka', url: '/media/ts/index.m3u8' },
    { name: 'fmp4 hls', player: 'hls.js', url: '/media/fmp4/index.m3u8' },
    { name: 'dash', player: 'dash.js', url: '/media/dash/manifest.mpd' },
    { name: 'dash', player: 'shaka', url: '/media/dash/manifest.mpd' },
  ];
}

async function main() {
  const arg = process.argv[2];
  if (!arg) {
    console.error('usage: run.mjs <cases.json> | --self-test');
    process.exit(2);
  }
  let mediaDir = null;
  let spec;
  if (arg === '--self-test') {
    mediaDir = mkdtempSync(join(tmpdir(), 'players-'));
    spec = { cases: selfTestCases(mediaDir) };
  } else {
    spec = JSON.parse(readFileSync(arg, 'utf8'));
  }
  const server = await startServer(spec.cases, mediaDir);
  const base = `http://127.0.0.1:${server.address().port}`;
  for (const c of spec.cases) if (c.url.startsWith('/')) c.url = base + c.url;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const limits = { ...defaultLimits, ...(spec.limits || {}) };
  const concurrency = Math.max(1, +(spec.concurrency || process.env.PLAYERS_CONCURRENCY || Math.min(kMostAtOnce, Math.max(2, availableParallelism()))));
  console.log(`players: ${spec.cases.length} cases, ${concurrency} at a time`);
  const results = await runAll(browser, base, spec.cases, concurrency, limits);
  await browser.close();
  server.close();
  if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });

  console.log(`players: hls.js ${versions['hls.js']}, dash.js ${versions['dash.js']}, shaka-player ${versions.shaka}`);
  let failed = 0;
  for (const r of results) {
    if (r.ok) {
      console.log(`PASS ${r.player} / ${r.name}: first frame after ${r.firstFrameMs ?? '?'} ms, done in ${r.seconds.toFixed(1)} s`);
      for (const l of r.catchUps) console.log(`  fell behind its live window and was moved into it ${l}`);
      for (const w of r.keyWaits) console.log(`  Shaka Player missed keys ${w.keys.join(', ')} for a moment (4012); usable ${w.usableAfter} s later`);
    } else {
      failed++;
      console.log(`FAIL ${r.player} / ${r.name}: ${r.why}${brief(r)}`);
      console.log(`  state: ${JSON.stringify(r.snap)}`);
      console.log(`  playlist fetches: ${JSON.stringify(r.fetched)}`);
      for (const l of r.catchUps || []) console.log(`  fell behind its live window and was moved into it ${l}`);
      for (const l of r.last) console.log(`  ${l}`);
      for (const a of r.answers) console.log(`  ${a.replace(/\n/g, '\n    ')}`);
      for (const l of r.console || []) console.log(`  console ${l}`);
    }
  }
  console.log(`players: ${results.length - failed} of ${results.length} cases played`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
