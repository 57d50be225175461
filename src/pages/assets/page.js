// The listening pages of vardel-inspect and vardel-sweep. The page's data
// sits in the page itself (a <script type="application/json">), so that the
// folder works from file:// with no server and no network; the sounds are
// the WAV files beside it, played by the browser's own <audio> elements.
// Every player shares one position: a click on a time view moves them all
// there, and switching from one to another (A/B) carries the position over.
(function () {
  "use strict";

  const data = JSON.parse(document.getElementById("vardel-data").textContent);
  const SVG = "http://www.w3.org/2000/svg";

  // ------------------------------------------------------------------
  // Elements

  function html(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (name === "text") node.textContent = value;
      else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value);
    }
    for (const child of children) if (child) node.append(child);
    return node;
  }

  function svg(tag, attributes, parent) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (name === "text") node.textContent = value;
      else node.setAttribute(name, String(value));
    }
    if (parent) parent.append(node);
    return node;
  }

  // Three significant digits, "k" from a thousand on: 311, 1.23k.
  function short(value) {
    if (value === null || !isFinite(value)) return "-";
    const magnitude = Math.abs(value);
    if (magnitude >= 1000) return (value / 1000).toPrecision(3).replace(/\.?0+$/, "") + "k";
    if (magnitude === 0) return "0";
    return Number(value.toPrecision(3)).toString();
  }

  function clock(seconds) {
    if (!isFinite(seconds)) return "-";
    const minutes = Math.floor(seconds / 60);
    const rest = seconds - minutes * 60;
    return (minutes > 0 ? minutes + ":" + (rest < 10 ? "0" : "") : "") + rest.toFixed(3);
  }

  // A step of 1, 2 or 5 times a power of ten giving four to ten ticks.
  function tickStep(span) {
    const raw = span / 6;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
    return 10 * power;
  }

  // ------------------------------------------------------------------
  // The players and their one position

  const players = [];
  const byId = new Map();
  let position = 0;
  let active = null;
  let previous = null;
  const positionViews = [];  // called with the position whenever it moves
  const activeViews = [];    // called when another player becomes the active one

  function showPosition() {
    for (const view of positionViews) view(position);
  }

  function showActive() {
    for (const player of players) {
      player.row.classList.toggle("active", player === active);
    }
    for (const view of activeViews) view(active);
  }

  function seekPlayer(player, seconds) {
    player.expected = seconds;
    if (Math.abs(player.audio.currentTime - seconds) > 0.0005) player.audio.currentTime = seconds;
  }

  // Moves every player to `seconds`.
  function moveTo(seconds) {
    position = Math.max(0, seconds);
    for (const player of players) {
      if (player === active && !player.audio.paused) continue;
      seekPlayer(player, position);
    }
    if (active && !active.audio.paused) seekPlayer(active, position);
    showPosition();
  }

  // Makes `player` the one that plays, at the position the one before had
  // reached, playing when that one was.
  function choose(player) {
    if (!player || player === active) return;
    const playing = active !== null && !active.audio.paused;
    takeOver(player);
    if (playing) player.audio.play().catch(() => {});
    showPosition();
  }

  // `player` becomes the active one at the active one's position, which
  // stops.
  function takeOver(player) {
    const at = active !== null ? active.audio.currentTime : position;
    if (active !== null) {
      previous = active;
      active.audio.pause();
    }
    active = player;
    position = at;
    seekPlayer(player, at);
    showActive();
  }

  function togglePlay() {
    if (active === null) choose(players[0]);
    if (active.audio.paused) active.audio.play().catch(() => {});
    else active.audio.pause();
  }

  // While a player plays, the position follows it every frame (its own
  // timeupdate events come four times a second).
  let following = false;
  function follow() {
    if (active === null || active.audio.paused) {
      following = false;
      return;
    }
    position = active.audio.currentTime;
    showPosition();
    requestAnimationFrame(follow);
  }

  function addPlayer(id, label, file, duration) {
    const audio = html("audio", {controls: "", preload: "metadata", src: file, "data-id": id,
                                 title: label + " (" + file + ")"});
    const player = {id: id, label: label, file: file, audio: audio, row: null, expected: 0,
                    duration: duration};
    audio.addEventListener("play", () => {
      if (player === active) return;
      // Its own play button: it takes over from the one that played.
      takeOver(player);
    });
    audio.addEventListener("playing", () => {
      if (!following) {
        following = true;
        requestAnimationFrame(follow);
      }
    });
    audio.addEventListener("timeupdate", () => {
      if (player === active && !audio.paused) {
        position = audio.currentTime;
        showPosition();
      }
    });
    audio.addEventListener("seeked", () => {
      // A seek of our own arrives here too; only the listener's moves all.
      if (Math.abs(audio.currentTime - player.expected) < 0.01) return;
      player.expected = audio.currentTime;
      if (player !== active) choose(player);
      moveTo(audio.currentTime);
    });
    audio.addEventListener("pause", () => {
      if (player === active && !audio.ended) moveTo(audio.currentTime);
    });
    players.push(player);
    byId.set(id, player);
    return player;
  }

  // The keys: space plays and pauses; the page's own keys choose.
  function listenToKeys(keys) {
    window.addEventListener("keydown", (event) => {
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      let act = null;
      if (event.key === " ") act = togglePlay;
      else if (event.key === "x" || event.key === "X") act = () => choose(previous);
      else if (keys[event.key]) act = keys[event.key];
      if (!act) return;
      event.preventDefault();
      event.stopPropagation();
      act();
    }, true);
  }

  // ------------------------------------------------------------------
  // The run: settings, options, warnings

  function runSection() {
    const table = (title, entries) => {
      const body = html("tbody");
      for (const [name, value] of entries) {
        body.append(html("tr", {}, html("th", {text: name}), html("td", {text: value})));
      }
      if (entries.length === 0) {
        body.append(html("tr", {}, html("td", {colspan: "2", class: "none", text: "none"})));
      }
      return html("table", {class: "entries"}, html("caption", {text: title}), body);
    };
    const warnings = html("ul", {class: "warnings"});
    for (const warning of data.warnings) warnings.append(html("li", {text: warning}));
    if (data.warnings.length === 0) warnings.append(html("li", {class: "none", text: "none"}));
    return html("section", {class: "run"},
                table("Settings", data.settings), table("Options", data.options),
                html("div", {class: "warnings-box"}, html("h3", {text: "Warnings"}), warnings));
  }

  // ------------------------------------------------------------------
  // A time view: waveforms over the run's length, a click moves every
  // player there, and a line follows the position.

  const VIEW_WIDTH = 1000;
  const LEFT = 64;
  const RIGHT = 990;

  function envelopePath(envelope, y) {
    const n = envelope.high.length;
    const x = (i) => (LEFT + (RIGHT - LEFT) * (i + 0.5) / n).toFixed(1);
    let d = "";
    for (let i = 0; i < n; i++) d += (i ? "L" : "M") + x(i) + " " + y(envelope.high[i]).toFixed(1);
    for (let i = n - 1; i >= 0; i--) {
      // A column whose lowest and highest sample meet still shows a hair.
      const low = y(envelope.low[i]);
      const high = y(envelope.high[i]);
      d += "L" + x(i) + " " + Math.max(low, high + 0.6).toFixed(1);
    }
    return d + "Z";
  }

  function envelopeRange(envelope) {
    let low = Infinity;
    let high = -Infinity;
    for (let i = 0; i < envelope.high.length; i++) {
      if (envelope.low[i] !== null) low = Math.min(low, envelope.low[i]);
      if (envelope.high[i] !== null) high = Math.max(high, envelope.high[i]);
    }
    if (!(low <= high)) return [-1, 1];
    if (low === high) return [low - 1, high + 1];
    const margin = (high - low) * 0.05;
    return [low - margin, high + margin];
  }

  // Draws the axis below a panel: time in seconds, or samples.
  function timeAxis(parent, top, bottom, length, inSeconds, unit) {
    const step = tickStep(length);
    for (let t = 0; t <= length * 1.0000001; t += step) {
      const x = LEFT + (RIGHT - LEFT) * t / length;
      svg("line", {x1: x, x2: x, y1: top, y2: bottom, class: "grid"}, parent);
      svg("text", {x: x, y: bottom + 14, class: "tick", "text-anchor": "middle",
                   text: inSeconds ? Number(t.toPrecision(6)) + "" : short(t)}, parent);
    }
    svg("text", {x: RIGHT, y: bottom + 28, class: "tick", "text-anchor": "end", text: unit}, parent);
  }

  // `duration` seconds of playing over the view's width; `panels` draws
  // into the SVG and returns its height.
  function timeView(duration, panels, label) {
    const view = svg("svg", {class: "time-view", viewBox: "0 0 " + VIEW_WIDTH + " 100",
                             role: "img", "aria-label": label});
    const height = panels(view);
    view.setAttribute("viewBox", "0 0 " + VIEW_WIDTH + " " + height);
    const hit = svg("rect", {x: LEFT, y: 0, width: RIGHT - LEFT, height: height, class: "plot"},
                    view);
    const playhead = svg("line", {x1: LEFT, x2: LEFT, y1: 0, y2: height - 30, class: "playhead"},
                         view);
    hit.addEventListener("click", (event) => {
      const box = hit.getBoundingClientRect();
      const share = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width));
      moveTo(share * duration);
    });
    positionViews.push((seconds) => {
      const x = LEFT + (RIGHT - LEFT) * Math.min(1, seconds / duration);
      playhead.setAttribute("x1", x.toFixed(2));
      playhead.setAttribute("x2", x.toFixed(2));
    });
    return view;
  }

  // The input and the output drawn together, on the input's scale.
  function waveformPanel(parent, top, height, under, over, title) {
    const range = envelopeRange(under.envelope);
    const y = (v) => {
      const clipped = Math.min(range[1], Math.max(range[0], v === null ? 0 : v));
      return top + height - (clipped - range[0]) / (range[1] - range[0]) * height;
    };
    svg("rect", {x: LEFT, y: top, width: RIGHT - LEFT, height: height, class: "frame"}, parent);
    svg("path", {d: envelopePath(under.envelope, y), class: "wave " + under.id}, parent);
    if (over) svg("path", {d: envelopePath(over.envelope, y), class: "wave " + over.id}, parent);
    svg("text", {x: LEFT + 6, y: top + 14, class: "panel-title", text: title}, parent);
    svg("text", {x: LEFT - 6, y: top + 10, class: "tick", "text-anchor": "end",
                 text: short(range[1])}, parent);
    svg("text", {x: LEFT - 6, y: top + height, class: "tick", "text-anchor": "end",
                 text: short(range[0])}, parent);
  }

  // A small waveform of one sound, over the same time axis.
  function miniWave(envelope, id) {
    const view = svg("svg", {class: "mini", viewBox: LEFT + " 0 " + (RIGHT - LEFT) + " 30",
                             preserveAspectRatio: "none"});
    const range = envelopeRange(envelope);
    const top = Math.max(Math.abs(range[0]), Math.abs(range[1])) || 1;
    const y = (v) => 15 - (v === null ? 0 : v) / top * 14;
    svg("path", {d: envelopePath(envelope, y), class: "wave " + id}, view);
    return view;
  }

  // ------------------------------------------------------------------
  // vardel-inspect's page

  function frequencyText(channel, imf) {
    if (imf.period === null) return "-";
    if (!data.time_in_seconds) return short(imf.period) + " samples";
    return short(channel.samplerate / imf.period) + " Hz";
  }

  function inspectChannel(channel, several) {
    const duration = channel.samples / channel.samplerate;
    const sounds = new Map(channel.sounds.map((s) => [s.id, s]));
    const prefix = several ? "Channel " + channel.number + ": " : "";
    const id = (sound) => "c" + channel.number + "-" + sound;
    for (const sound of channel.sounds) addPlayer(id(sound.id), prefix + sound.label, sound.file,
                                                 duration);
    const length = data.time_in_seconds ? duration : channel.samples;

    const view = timeView(duration, (parent) => {
      // The time axis's grid first, beneath the drawings.
      timeAxis(parent, 8, 266, length, data.time_in_seconds,
               data.time_in_seconds ? "time (s)" : "sample");
      waveformPanel(parent, 8, 150, sounds.get("input"), sounds.get("output"),
                    "input (grey) and output (blue)");
      // The cut IMF of each window over the samples its choice rebuilds,
      // and the block edges where it changes.
      const top = 176;
      const height = 90;
      const cuts = channel.cut;
      let lowest = Infinity;
      let highest = -Infinity;
      for (const c of cuts) { lowest = Math.min(lowest, c); highest = Math.max(highest, c); }
      if (!(lowest <= highest)) { lowest = 1; highest = 1; }
      lowest = Math.min(lowest, highest - 1);
      // Below the panel's title; slower IMFs lower down.
      const y = (c) => top + 24 + (c - lowest) / (highest - lowest) * (height - 30);
      const x = (sample) => LEFT + (RIGHT - LEFT) * Math.min(1, sample / channel.samples);
      svg("rect", {x: LEFT, y: top, width: RIGHT - LEFT, height: height, class: "frame"}, parent);
      let changes = 0;
      for (let i = 1; i < cuts.length; i++) changes += cuts[i] !== cuts[i - 1];
      const columns = RIGHT - LEFT;
      if (cuts.length <= columns) {
        let steps = "";
        let misses = "";
        let edges = "";
        for (let i = 0; i < cuts.length; i++) {
          const from = x(i * channel.hop);
          const to = i + 1 === cuts.length ? x(channel.samples) : x((i + 1) * channel.hop);
          const segment = "M" + from.toFixed(2) + " " + y(cuts[i]).toFixed(1) + "H" +
                          to.toFixed(2);
          if (channel.hit[i]) steps += segment; else misses += segment;
          if (i > 0 && cuts[i] !== cuts[i - 1]) {
            edges += "M" + from.toFixed(2) + " 8V" + (top + height);
            steps += "M" + from.toFixed(2) + " " + y(cuts[i - 1]).toFixed(1) + "V" +
                     y(cuts[i]).toFixed(1);
          }
        }
        svg("path", {d: edges, class: "edges"}, parent);
        svg("path", {d: steps, class: "cut"}, parent);
        svg("path", {d: misses, class: "cut miss"}, parent);
      } else {
        // More windows than the view has columns: each column shows the
        // range of its windows' cut IMFs (magenta where a window of it had
        // no IMF above the threshold), and a column where the choice
        // changes gets its block edge.
        let band = "";
        let misses = "";
        let edges = "";
        for (let c = 0; c < columns; c++) {
          const first = Math.floor(c * cuts.length / columns);
          const last = Math.max(first + 1, Math.floor((c + 1) * cuts.length / columns));
          let low = Infinity;
          let high = -Infinity;
          let missed = false;
          let changed = false;
          for (let i = first; i < last; i++) {
            low = Math.min(low, cuts[i]);
            high = Math.max(high, cuts[i]);
            missed = missed || !channel.hit[i];
            changed = changed || (i > 0 && cuts[i] !== cuts[i - 1]);
          }
          const column = "M" + (LEFT + c + 0.5) + " " + (y(low) - 1).toFixed(1) + "V" +
                         (y(high) + 1).toFixed(1);
          if (missed) misses += column; else band += column;
          if (changed) edges += "M" + (LEFT + c + 0.5) + " 8V" + (top + height);
        }
        svg("path", {d: edges, class: "edges"}, parent);
        svg("path", {d: band, class: "cut band"}, parent);
        svg("path", {d: misses, class: "cut band miss"}, parent);
      }
      for (let c = lowest; c <= highest; c++) {
        if (highest - lowest > 8 && (c - lowest) % 2) continue;
        svg("text", {x: LEFT - 6, y: y(c) + 4, class: "tick", "text-anchor": "end",
                     text: "" + c}, parent);
      }
      svg("text", {x: LEFT + 6, y: top + 14, class: "panel-title",
                   text: "cut IMF per window (magenta: no IMF above the threshold); " +
                         "thin lines: the " + changes + " block edges where the choice changes" +
                         (cuts.length > columns ? " (" + cuts.length + " windows, by column)" : "")},
          parent);
      return top + height + 32;
    }, prefix + "time view");

    const body = html("tbody");
    const rows = [["input", "-", ""], ["output", "-", ""], ["taken_out", "-", ""]];
    channel.imfs.forEach((imf, r) => rows.push(["imf" + (r + 1), frequencyText(channel, imf),
                                                "" + imf.iterations]));
    rows.push(["residue", "-", ""]);
    for (const [soundId, frequency, iterations] of rows) {
      const sound = sounds.get(soundId);
      const player = byId.get(id(soundId));
      const row = html("tr", {class: "sound " + soundId},
                       html("th", {}, html("button", {class: "choose", "data-id": player.id,
                                                      text: sound.label,
                                                      onclick: () => choose(player)})),
                       html("td", {class: "number", text: frequency}),
                       html("td", {class: "number", text: iterations}),
                       html("td", {class: "mini-cell"}, miniWave(sound.envelope, soundId)),
                       html("td", {}, player.audio));
      player.row = row;
      body.append(row);
    }
    const table = html("table", {class: "sounds"},
                       html("thead", {}, html("tr", {}, html("th", {text: "sound"}),
                                              html("th", {text: data.time_in_seconds
                                                      ? "mean frequency" : "mean period"}),
                                              html("th", {text: "iterations"}),
                                              html("th", {text: "waveform"}),
                                              html("th", {text: "player"}))),
                       body);

    const switcher = html("div", {class: "switch"});
    const keyOf = {input: "1", output: "2", taken_out: "3"};
    for (const soundId of ["input", "output", "taken_out"]) {
      const player = byId.get(id(soundId));
      const button = html("button", {class: "ab", "data-id": player.id,
                                     text: sounds.get(soundId).label + " [" + keyOf[soundId] + "]",
                                     onclick: () => choose(player)});
      activeViews.push((now) => button.classList.toggle("on", now === player));
      switcher.append(button);
    }
    switcher.append(html("button", {class: "play", text: "play / pause [space]",
                                    onclick: togglePlay}),
                    html("button", {class: "swap", text: "back to the one before [x]",
                                    onclick: () => choose(previous)}));
    const where = html("span", {class: "position"});
    positionViews.push((seconds) => {
      where.textContent = clock(seconds) + " s of " + clock(duration) + " s" +
                          (active ? " \u2014 " + active.label : "");
    });
    switcher.append(where);

    return html("section", {class: "channel", "data-channel": "" + channel.number},
                several ? html("h2", {text: "Channel " + channel.number}) : null,
                switcher, view, spectraPanel(channel), table);
  }

  function spectraPanel(channel) {
    const spectra = channel.spectra;
    const view = svg("svg", {class: "spectra", viewBox: "0 0 " + VIEW_WIDTH + " 260", role: "img",
                             "aria-label": "spectra"});
    const f = spectra.frequencies;
    if (f.length < 2) return view;
    let top = -Infinity;
    for (const key of ["input", "output", "taken_out"]) {
      for (const v of spectra[key]) if (v !== null) top = Math.max(top, v);
    }
    if (!isFinite(top)) top = 0;
    top = Math.ceil(top / 10) * 10;
    const bottom = top - 100;
    const lo = Math.log10(f[0]);
    const hi = Math.log10(f[f.length - 1]);
    const x = (frequency) => LEFT + (RIGHT - LEFT) * (Math.log10(frequency) - lo) / (hi - lo);
    const y = (level) => 10 + (top - Math.max(bottom, level === null ? bottom : level)) / 100 * 210;
    svg("rect", {x: LEFT, y: 10, width: RIGHT - LEFT, height: 210, class: "frame"}, view);
    for (let level = bottom; level <= top; level += 20) {
      svg("line", {x1: LEFT, x2: RIGHT, y1: y(level), y2: y(level), class: "grid"}, view);
      svg("text", {x: LEFT - 6, y: y(level) + 4, class: "tick", "text-anchor": "end",
                   text: level + " dB"}, view);
    }
    for (let decade = Math.pow(10, Math.ceil(lo)); decade <= f[f.length - 1]; decade *= 10) {
      svg("line", {x1: x(decade), x2: x(decade), y1: 10, y2: 220, class: "grid"}, view);
      svg("text", {x: x(decade), y: 234, class: "tick", "text-anchor": "middle",
                   text: short(decade) + " Hz"}, view);
    }
    for (const key of ["input", "output", "taken_out"]) {
      let d = "";
      spectra[key].forEach((v, i) => { d += (i ? "L" : "M") + x(f[i]).toFixed(1) + " " +
                                            y(v).toFixed(1); });
      svg("path", {d: d, class: "spectrum " + key}, view);
    }
    svg("text", {x: LEFT + 6, y: 24, class: "panel-title",
                 text: "spectra: input (grey), output (blue), taken out (orange); segments of " +
                       spectra.segment + " samples"}, view);
    return view;
  }

  function inspectPage() {
    const several = data.channels.length > 1;
    const main = html("main", {});
    main.append(html("h1", {text: data.title}), runSection(),
                html("p", {class: "help", text: "Click the time view to move every player " +
                           "there. Keys: 1 input, 2 output, 3 taken out, x back to the one " +
                           "before, space play or pause; the position carries over."}));
    for (const channel of data.channels) main.append(inspectChannel(channel, several));
    document.body.append(main);
    const keys = {};
    ["input", "output", "taken_out"].forEach((soundId, i) => {
      keys["" + (i + 1)] = () => {
        const channel = active ? active.id.split("-")[0] : "c" + data.channels[0].number;
        choose(byId.get(channel + "-" + soundId));
      };
    });
    listenToKeys(keys);
    choose(players[0]);
  }

  // ------------------------------------------------------------------
  // vardel-sweep's page

  function sweepPage() {
    const main = html("main", {});
    const duration = data.frames / data.samplerate;
    main.append(html("h1", {text: data.title}), runSection());
    if (data.back) {
      main.prepend(html("p", {class: "back"}, html("a", {href: data.back,
                                                         text: "\u2190 the batch's index"})));
    }
    const input = addPlayer("input", "Input", data.input.file, duration);
    const cells = new Map();
    for (const cell of data.cells) {
      const name = "k" + cell.num_imf + " t" + cell.threshold;
      cells.set(cell.num_imf + "/" + cell.threshold, cell);
      cell.players = [
        addPlayer(cell.key + "-output", name + " output", cell.output, duration),
        addPlayer(cell.key + "-taken_out", name + " taken out", cell.taken_out, duration),
      ];
    }
    // A and B: any two players, switched by a key or the mouse.
    const slots = {a: input, b: data.cells.length ? data.cells[0].players[0] : input};
    const slotText = {a: html("span", {class: "slot"}), b: html("span", {class: "slot"})};
    const showSlots = () => {
      slotText.a.textContent = slots.a.label;
      slotText.b.textContent = slots.b.label;
      for (const player of players) {
        for (const slot of ["a", "b"]) {
          const button = player.slotButtons && player.slotButtons[slot];
          if (button) button.classList.toggle("on", slots[slot] === player);
        }
      }
    };
    const playSlot = (slot) => choose(slots[slot]);
    const toggleSlots = () => choose(active === slots.a ? slots.b : slots.a);
    const where = html("span", {class: "position"});
    positionViews.push((seconds) => {
      where.textContent = clock(seconds) + " s of " + clock(duration) + " s" +
                          (active ? " \u2014 " + active.label : "");
    });
    const bar = html("div", {class: "switch"},
                     html("button", {class: "ab", "data-slot": "a", onclick: () => playSlot("a")},
                          "A [a]: ", slotText.a),
                     html("button", {class: "ab", "data-slot": "b", onclick: () => playSlot("b")},
                          "B [b]: ", slotText.b),
                     html("button", {class: "swap", text: "A/B [x]", onclick: toggleSlots}),
                     html("button", {class: "play", text: "play / pause [space]",
                                     onclick: togglePlay}),
                     where);
    activeViews.push((now) => {
      for (const button of bar.querySelectorAll("button.ab")) {
        button.classList.toggle("on", slots[button.dataset.slot] === now);
      }
    });
    const slotButtons = (player) => {
      player.slotButtons = {};
      const box = html("span", {class: "slots"});
      for (const slot of ["a", "b"]) {
        const button = html("button", {class: "to-slot", "data-slot": slot, "data-id": player.id,
                                       text: slot.toUpperCase(),
                                       title: "listen to this as " + slot.toUpperCase(),
                                       onclick: () => { slots[slot] = player; showSlots();
                                                        choose(player); }});
        player.slotButtons[slot] = button;
        box.append(button);
      }
      return box;
    };
    const line = (player, text) => {
      const row = html("div", {class: "player-line"}, html("span", {class: "what", text: text}),
                       slotButtons(player), player.audio);
      player.row = row;
      return row;
    };

    const view = timeView(duration, (parent) => {
      timeAxis(parent, 8, 118, data.time_in_seconds ? duration : data.frames,
               data.time_in_seconds, data.time_in_seconds ? "time (s)" : "sample");
      waveformPanel(parent, 8, 110, data.input, null,
                    (data.channels > 1 ? "input, channel 1 of " + data.channels : "input") +
                    ": click to move every player");
      return 150;
    }, "time view");

    const head = html("tr", {}, html("th", {class: "corner", text: "num_IMF \u2193 threshold \u2192"}));
    for (const t of data.thresholds) head.append(html("th", {text: t}));
    const body = html("tbody");
    for (const k of data.num_imfs) {
      const row = html("tr", {}, html("th", {text: "" + k}));
      for (const t of data.thresholds) {
        const cell = cells.get(k + "/" + t);
        const figures = html("dl", {class: "figures"},
                             html("dt", {text: "rms taken out"}), html("dd", {text: short(cell.rms)}),
                             html("dt", {text: "of it below 100 Hz"}),
                             html("dd", {text: cell.below_100_hz === null ? "-"
                                            : (100 * cell.below_100_hz).toFixed(1) + " %"}),
                             html("dt", {text: "saturated"}), html("dd", {text: "" + cell.saturated}),
                             html("dt", {text: "mean cut IMF"}),
                             html("dd", {text: cell.average_cut_imf.join(" / ")}));
        row.append(html("td", {class: "cell", "data-key": cell.key},
                        html("div", {class: "cell-name", text: "k" + k + " t" + t}),
                        line(cell.players[0], "output"), line(cell.players[1], "taken out"),
                        figures));
      }
      body.append(row);
    }
    main.append(html("p", {class: "help", text: "A and B are any two players (the A and B " +
                           "buttons beside each); keys a and b play one or the other, x switches, " +
                           "space plays or pauses; the position carries over. Click the time view " +
                           "to move every player there."}),
                bar, view, html("div", {class: "input-line"}, line(input, "input")),
                html("table", {class: "grid"}, html("thead", {}, head), body));
    document.body.append(main);
    listenToKeys({a: () => playSlot("a"), b: () => playSlot("b")});
    showSlots();
    choose(input);
  }

  // ------------------------------------------------------------------
  // vardel-batch's index: every file with a link to its page and its
  // figures per combination.

  function batchPage() {
    const main = html("main", {});
    main.append(html("h1", {text: data.title}), runSection());
    const head = html("tr", {}, html("th", {text: "file"}), html("th", {text: "page"}),
                      html("th", {text: "status"}));
    for (const key of data.keys) head.append(html("th", {text: key.replace("_", " ")}));
    const body = html("tbody");
    for (const file of data.files) {
      const row = html("tr", {class: "file"},
                       html("td", {text: file.input}),
                       html("td", {}, file.page ? html("a", {href: file.page, text: "listen"})
                                                : html("span", {class: "none", text: "none"})),
                       html("td", {text: file.status}));
      for (const key of data.keys) {
        const cells = file.cells.filter((c) => c.key === key);
        const text = cells.length
          ? "cut " + cells.map((c) => c.average_cut_imf).join(" / ") +
            (cells.some((c) => Number(c.saturated) > 0)
              ? ", saturated " + cells.map((c) => c.saturated).join(" / ") : "")
          : "-";
        row.append(html("td", {class: "figures-cell", text: text}));
      }
      body.append(row);
    }
    main.append(html("p", {class: "help", text: "Each file's page has its grid's players; " +
                           "the figures are each combination's mean cut IMF per channel."}),
                html("table", {class: "grid batch"}, html("thead", {}, head), body));
    document.body.append(main);
  }

  // What the browser tests read.
  window.vardelPage = {
    players: players,
    position: () => position,
    active: () => (active ? active.id : null),
    moveTo: moveTo,
    choose: (id) => choose(byId.get(id)),
  };

  if (data.kind === "inspect") inspectPage();
  else if (data.kind === "batch") batchPage();
  else sweepPage();
})();
