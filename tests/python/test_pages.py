"""The listening pages of vardel-inspect and vardel-sweep in a real browser:
Debian's headless Chromium, driven through chromium-driver, opens each page
from file:// with the network cut off. A page loads with no console error
and asks for nothing outside its folder, every player holds its file's
length, a click on the time view moves every player there, and switching
players (A/B) by a key or the mouse keeps the position. Each page's
screenshot is kept (in VARDEL_SCREENSHOT_DIR when set, as docs/ takes them).
The tests skip, saying why, only where Chromium cannot start."""

import json
import math
import os
import pathlib
import shutil
import subprocess
import sys
import time
import wave

import pytest

selenium = pytest.importorskip("selenium", reason="python3-selenium is not installed")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    if not os.path.exists(CHROMIUM) or not os.path.exists(DRIVER):
        pytest.skip("Chromium cannot start: chromium or chromium-driver is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--mute-audio",
                     "--autoplay-policy=no-user-gesture-required", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-extensions", "--disable-dev-shm-usage",
                     # Any address but the folder's files goes nowhere.
                     "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
                     "--window-size=1400,1000",
                     f"--user-data-dir={tmp_path_factory.mktemp('chromium-profile')}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(executable_path=DRIVER),
                                  options=options)
    except WebDriverException as error:
        pytest.skip(f"Chromium cannot start: {error.msg}")
    yield driver
    driver.quit()


def open_page(driver, folder):
    """Opens FOLDER/index.html, waits for every player's length, and returns
    the page's data."""
    driver.get_log("performance")  # what came before
    driver.get_log("browser")
    driver.get((folder / "index.html").as_uri())
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ready = driver.execute_script(
            "const a = [...document.querySelectorAll('audio')];"
            "return a.length > 0 && a.every(x => x.readyState >= 1 || x.error);")
        if ready:
            break
        time.sleep(0.05)
    return json.loads(driver.find_element(By.ID, "vardel-data").get_attribute("textContent"))


def check_loaded_cleanly(driver, folder):
    """No console error, and every request the page made is a file of its
    folder."""
    errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []
    inside = folder.resolve().as_uri() + "/"
    asked = set()
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            asked.add(message["params"]["request"]["url"])
    asked |= set(driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)"
        ".concat([location.href]);"))
    # data: addresses are inline (the players' own icons), not requests; the
    # browser's own chrome: pages (its new-tab page asking for favicons, now
    # and then) are out of any page's reach.
    outside = [url for url in asked
               if not url.startswith((inside, "data:", "chrome:", "chrome-untrusted:"))]
    assert outside == []
    assert inside + "page.js" in asked and inside + "page.css" in asked


def players(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('audio')].map(a => ({id: a.dataset.id,"
        " src: a.getAttribute('src'), duration: a.duration, time: a.currentTime,"
        " paused: a.paused, error: a.error && a.error.code}));")


def shown_options(driver):
    """The rows of the page's Options table as it shows them."""
    return driver.execute_script(
        "const t = [...document.querySelectorAll('table.entries')]"
        ".find(x => x.caption.textContent === 'Options');"
        "return [...t.querySelectorAll('tr')].map(r => [...r.children].map(c => c.textContent));")


def wav_seconds(path):
    with wave.open(str(path)) as file:  # the float WAVs' header as a PCM one
        return file.getnframes() / file.getframerate()


def frames_and_rate(path):
    """A WAV's frame count and rate from its chunks (the wave module reads
    only integer PCM)."""
    data = path.read_bytes()
    rate, block, at = None, None, 12
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        if chunk == b"fmt ":
            rate = int.from_bytes(data[at + 12:at + 16], "little")
            block = int.from_bytes(data[at + 20:at + 22], "little")
        elif chunk == b"data":
            return size // block, rate
        at += 8 + size + (size & 1)
    raise AssertionError(f"{path}: no data chunk")


def check_lengths(driver, folder):
    found = players(driver)
    for player in found:
        assert player["error"] is None, player
        frames, rate = frames_and_rate(folder / player["src"])
        assert player["duration"] == pytest.approx(frames / rate, abs=1e-3), player
    return found


def click_time_view(driver, share, index=0):
    """Clicks the time view's plot at `share` of its width."""
    plot = driver.find_elements(By.CSS_SELECTOR, "svg.time-view rect.plot")[index]
    width = plot.rect["width"]
    ActionChains(driver).move_to_element_with_offset(plot, (share - 0.5) * width, 0).click() \
        .perform()
    return width


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return condition()


def screenshot(driver, name, tmp_path):
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(1400, min(max(height + 140, 800), 6000))
    time.sleep(0.3)
    target = os.environ.get("VARDEL_SCREENSHOT_DIR")
    path = pathlib.Path(target) / name if target else tmp_path / name
    driver.save_screenshot(str(path))
    driver.set_window_size(1400, 1000)
    assert path.stat().st_size > 10000


def run_on_copy(tmp_path, binary, source, *args):
    """Runs `binary` in a fresh folder holding a copy of `source`, named by
    its bare name (the pages show the input as it was given, and the
    screenshots show no path of the machine that took them)."""
    folder = tmp_path / "work"
    folder.mkdir(exist_ok=True)
    shutil.copyfile(source, folder / source.name)
    done = subprocess.run([str(binary), *map(str, args)], cwd=folder, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return folder


@pytest.fixture
def inspected(inspect_binary, examples_dir, tmp_path):
    return run_on_copy(tmp_path, inspect_binary, examples_dir / "tones.wav", "tones.wav", 8,
                       "0.5", "report") / "report"


def test_inspect_page_loads_every_sound_cleanly(browser, inspected, tmp_path):
    data = open_page(browser, inspected)
    check_loaded_cleanly(browser, inspected)
    found = check_lengths(browser, inspected)
    channel = data["channels"][0]
    # The input, the output, the part taken out, each IMF and the residue,
    # each at the input's rate and length.
    assert [p["src"] for p in found] == ["listen_input.wav", "listen_output.wav",
                                         "listen_taken_out.wav"] + [
        f"listen_imf{r}.wav" for r in range(1, 9)] + ["listen_residue.wav"]
    for player in found:
        assert player["duration"] == pytest.approx(8192 / 8000, abs=1e-3)
    assert channel["samplerate"] == 8000 and len(channel["cut"]) == 7
    # The run's settings and warnings are on the page.
    text = browser.find_element(By.TAG_NAME, "body").text
    assert "num_IMF" in text and "Hurst_threshold" in text and "Warnings" in text
    screenshot(browser, "inspect-page.png", tmp_path)


def test_inspect_page_click_moves_every_player_and_ab_keeps_position(browser, inspected):
    data = open_page(browser, inspected)
    duration = 8192 / 8000
    width = click_time_view(browser, 0.25)
    tolerance = 2 * duration / width  # two pixels
    assert wait_for(lambda: all(abs(p["time"] - 0.25 * duration) < tolerance
                                for p in players(browser)))
    assert browser.execute_script("return vardelPage.active()") == "c1-input"
    # Keys: 2 the output, 3 the part taken out, x back; all at the position.
    body = browser.find_element(By.TAG_NAME, "body")
    for key, expected in (("2", "c1-output"), ("3", "c1-taken_out"), ("x", "c1-output")):
        body.send_keys(key)
        assert browser.execute_script("return vardelPage.active()") == expected
        now = {p["id"]: p["time"] for p in players(browser)}
        assert abs(now[expected] - 0.25 * duration) < tolerance
    # While playing: the mouse's switch takes over where the other was.
    browser.find_element(By.CSS_SELECTOR, "button.ab[data-id='c1-input']").click()
    browser.execute_script("document.querySelector(\"audio[data-id='c1-input']\").play()")
    assert wait_for(lambda: {p["id"]: p for p in players(browser)}["c1-input"]["time"] >
                    0.25 * duration + 0.1)
    browser.find_element(By.CSS_SELECTOR, "button.ab[data-id='c1-taken_out']").click()
    state = {p["id"]: p for p in players(browser)}
    assert state["c1-input"]["paused"] and not state["c1-taken_out"]["paused"]
    assert state["c1-taken_out"]["time"] >= state["c1-input"]["time"] - 0.01
    assert state["c1-taken_out"]["time"] > 0.25 * duration + 0.1
    body.send_keys("1")
    state = {p["id"]: p for p in players(browser)}
    assert state["c1-taken_out"]["paused"] and not state["c1-input"]["paused"]
    assert state["c1-input"]["time"] >= state["c1-taken_out"]["time"] - 0.01
    body.send_keys(" ")
    assert wait_for(lambda: all(p["paused"] for p in players(browser)))
    assert data["channels"][0]["sounds"][0]["id"] == "input"


def test_text_input_plays_at_44100_hz(browser, inspect_binary, run_program, examples_dir):
    text = next(p for p in sorted(examples_dir.iterdir()) if ".wav" not in p.name)
    done, folder = run_program(inspect_binary, text, 6, "0.5x", "report")
    assert done.returncode == 0, done.stderr
    assert "not a number as a whole" in done.stderr
    samples = len(text.read_text().split())
    data = open_page(browser, folder / "report")
    check_loaded_cleanly(browser, folder / "report")
    for player in check_lengths(browser, folder / "report"):
        assert player["duration"] == pytest.approx(samples / 44100, abs=1e-3)
    assert data["time_in_seconds"] is False
    # The command line's warning is on the page, as it was printed.
    printed = done.stderr.split("vardel-inspect: warning: ", 1)[1].split("\n", 1)[0]
    assert data["warnings"] == [printed]
    assert printed in browser.find_element(By.CSS_SELECTOR, "ul.warnings").text


def test_inspect_page_of_two_channels(browser, inspect_binary, run_program, tmp_path):
    rate, frames = 11025, 6000
    with wave.open(str(tmp_path / "stereo.wav"), "wb") as file:
        file.setnchannels(2)
        file.setsampwidth(2)
        file.setframerate(rate)
        samples = bytearray()
        for f in range(frames):
            for c in range(2):
                value = int(8000 * math.sin(2 * math.pi * (180 + 400 * c) * f / rate)
                            + 3000 * math.sin(2 * math.pi * 40 * f / rate + c))
                samples += value.to_bytes(2, "little", signed=True)
        file.writeframes(bytes(samples))
    done, folder = run_program(inspect_binary, tmp_path / "stereo.wav", 6, "0.5", "report")
    assert done.returncode == 0, done.stderr
    folder = folder / "report"
    data = open_page(browser, folder)
    check_loaded_cleanly(browser, folder)
    found = check_lengths(browser, folder)
    assert [c["number"] for c in data["channels"]] == [1, 2]
    assert len(found) == 2 * (3 + 6 + 1)
    assert {p["src"] for p in found} >= {"listen_ch1_input.wav", "listen_ch2_residue.wav"}
    for player in found:
        assert player["duration"] == pytest.approx(frames / rate, abs=1e-3)
    # One position for both channels; the keys choose within the channel
    # that plays.
    click_time_view(browser, 0.5, index=1)
    browser.find_element(By.CSS_SELECTOR, "button.ab[data-id='c2-input']").click()
    browser.find_element(By.TAG_NAME, "body").send_keys("2")
    assert browser.execute_script("return vardelPage.active()") == "c2-output"
    assert all(abs(p["time"] - 0.5 * frames / rate) < 0.01 for p in players(browser))


@pytest.fixture
def swept(sweep_binary, examples_dir, tmp_path):
    return run_on_copy(tmp_path, sweep_binary, examples_dir / "tones.wav", "--num-imf", "6,8",
                       "--threshold", "0.3,0.5,0.7", "tones.wav", "grid") / "grid"


def test_sweep_page_one_working_player_per_grid_point(browser, swept, tmp_path):
    data = open_page(browser, swept)
    check_loaded_cleanly(browser, swept)
    found = check_lengths(browser, swept)
    screenshot(browser, "sweep-page.png", tmp_path)
    assert len(data["cells"]) == 6
    cells = browser.find_elements(By.CSS_SELECTOR, "table.grid td.cell")
    assert len(cells) == 6
    for cell in cells:
        key = cell.get_attribute("data-key")
        assert len(cell.find_elements(By.TAG_NAME, "audio")) == 2
        # The output plays (its clock runs), from the output file itself.
        source = f"{key}.wav"
        assert cell.find_elements(By.CSS_SELECTOR, f"audio[src='{source}']")
        browser.execute_script(
            "const a = document.querySelector(`audio[data-id='${arguments[0]}-output']`);"
            "a.currentTime = 0; a.play();", key)
        assert wait_for(lambda: {p["id"]: p for p in players(browser)}[key + "-output"]["time"]
                        > 0.05), key
        browser.execute_script("for (const a of document.querySelectorAll('audio')) a.pause();")
    assert len(found) == 1 + 2 * 6
    text = browser.find_element(By.CSS_SELECTOR, "table.grid").text
    assert "rms taken out" in text and "below 100 Hz" in text and "mean cut IMF" in text


def test_sweep_page_of_a_text_input_plays_copies(browser, sweep_binary, run_program,
                                                 examples_dir):
    text = next(p for p in sorted(examples_dir.iterdir()) if ".wav" not in p.name)
    done, folder = run_program(sweep_binary, "--num-imf", "6", "--threshold", "0.5", text, "grid")
    assert done.returncode == 0, done.stderr
    folder = folder / "grid"
    open_page(browser, folder)
    check_loaded_cleanly(browser, folder)
    found = check_lengths(browser, folder)
    assert [p["src"] for p in found] == ["listen_input.wav", "listen_k6_t0.5_output.wav",
                                         "listen_k6_t0.5_taken_out.wav"]
    # The output itself, 64-bit floats, is a file browsers do not play.
    code = browser.execute_async_script(
        "const done = arguments[arguments.length - 1]; const a = new Audio();"
        "a.onerror = () => done(a.error.code); a.onloadedmetadata = () => done(0);"
        "a.src = 'k6_t0.5.wav';")
    assert code == 4  # MEDIA_ERR_SRC_NOT_SUPPORTED
    driver_errors = browser.get_log("browser")  # the refusal's own console line
    assert all("k6_t0.5.wav" in entry["message"] for entry in driver_errors
               if entry["level"] == "SEVERE")


def test_sweep_page_ab_between_any_two_cells_keeps_position(browser, swept):
    open_page(browser, swept)
    duration = 8192 / 8000
    width = click_time_view(browser, 0.5)
    tolerance = 2 * duration / width
    assert wait_for(lambda: all(abs(p["time"] - 0.5 * duration) < tolerance
                                for p in players(browser)))
    # A: one cell's output, B: another cell's part taken out, by the mouse.
    browser.find_element(
        By.CSS_SELECTOR, "button.to-slot[data-slot='a'][data-id='k6_t0.3-output']").click()
    browser.find_element(By.CSS_SELECTOR,
                         "button.to-slot[data-slot='b'][data-id='k8_t0.7-taken_out']").click()
    body = browser.find_element(By.TAG_NAME, "body")
    body.send_keys("a")
    assert browser.execute_script("return vardelPage.active()") == "k6_t0.3-output"
    body.send_keys(" ")
    assert wait_for(lambda: {p["id"]: p for p in players(browser)}["k6_t0.3-output"]["time"] >
                    0.5 * duration + 0.1)
    body.send_keys("x")
    state = {p["id"]: p for p in players(browser)}
    assert state["k6_t0.3-output"]["paused"] and not state["k8_t0.7-taken_out"]["paused"]
    assert state["k8_t0.7-taken_out"]["time"] >= state["k6_t0.3-output"]["time"] - 0.01
    browser.find_element(By.CSS_SELECTOR, "button.ab[data-slot='a']").click()
    state = {p["id"]: p for p in players(browser)}
    assert not state["k6_t0.3-output"]["paused"]
    assert state["k6_t0.3-output"]["time"] >= state["k8_t0.7-taken_out"]["time"] - 0.01
    # The input is a player like any other.
    browser.find_element(By.CSS_SELECTOR, "button.to-slot[data-slot='b'][data-id='input']").click()
    assert browser.execute_script("return vardelPage.active()") == "input"
    body.send_keys(" ")


def test_batch_index_links_each_files_page(browser, examples_dir, sweep_binary, tmp_path):
    """vardel-batch's index page and each file's grid page, whose figures
    (numpy's) and options are those of vardel-sweep's page (the library's)
    for a text input, where the output file holds the rebuilt signal
    exactly."""
    pytest.importorskip("distributed", reason="vardel-batch needs Dask's distributed")
    text = next(p for p in sorted(examples_dir.iterdir()) if ".wav" not in p.name)
    for source in (examples_dir / "tones.wav", text):
        shutil.copyfile(source, tmp_path / source.name)
    done = subprocess.run([sys.executable, "-m", "vardel.batch", "--num-imf", "6,8",
                           "--threshold", "0.5", "--crossfade", "64", "--workers", "2", "--out",
                           "out", "tones.wav", text.name], cwd=tmp_path, capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    # The index has no players of its own.
    browser.get_log("performance")
    browser.get_log("browser")
    browser.get((out / "index.html").as_uri())
    check_loaded_cleanly(browser, out)
    links = [a.get_attribute("href")
             for a in browser.find_elements(By.CSS_SELECTOR, "tr.file a")]
    assert len(links) == 2
    options = shown_options(browser)
    screenshot(browser, "batch-index.png", tmp_path)
    for link in links:
        folder = pathlib.Path(link[len("file://"):]).parent
        data = open_page(browser, folder)
        check_loaded_cleanly(browser, folder)
        found = check_lengths(browser, folder)
        assert len(found) == 1 + 2 * 2 and len(data["cells"]) == 2
        assert shown_options(browser) == options
        # Back to the index.
        browser.find_element(By.CSS_SELECTOR, "p.back a").click()
        assert browser.current_url == (out / "index.html").as_uri()
        if data["settings"][0][1] == text.name:
            batch_cells = data["cells"]
    subprocess.run([str(sweep_binary), "--num-imf", "6,8", "--threshold", "0.5", "--crossfade",
                    "64", text.name, "grid"], cwd=tmp_path, check=True, capture_output=True)
    sweep_cells = open_page(browser, tmp_path / "grid")["cells"]
    assert shown_options(browser) == options == [["--crossfade", "64"]]
    assert len(sweep_cells) == len(batch_cells) == 2
    for ours, theirs in zip(batch_cells, sweep_cells):
        assert ours["key"] == theirs["key"]
        assert ours["rms"] == pytest.approx(theirs["rms"], rel=1e-5)
        assert ours["below_100_hz"] == pytest.approx(theirs["below_100_hz"], rel=1e-5)
        assert ours["average_cut_imf"] == theirs["average_cut_imf"]
        assert ours["saturated"] == theirs["saturated"] == 0
