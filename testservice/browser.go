package main

// standin browsertest puts a real browser in front of the whole path: headless Chromium, driven
// over WebDriver, uses the service's ingress as its proxy, so every request it makes travels
// ingress -> bridge session -> relay -> the bridge's local proxy -> an internal HTTPS app on
// loopback that only the bridge's host overrides can name. The page itself runs the checks
// (sub-resources, WebSocket, events, a download and an upload checked by hash) and shows what it
// saw; this harness compares that with what the app knows, takes a screenshot, then does it all
// again with tinyproxy as the bridge's application proxy and a bypass expression.
// Exits 0 on pass, 1 on failure, 77 when Chromium or its driver is missing or cannot start.

import (
	"bufio"
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
)

const (
	btToken        = "browser-test-token"
	btAppHost      = "app.internal"
	btTiles        = 20
	btEvents       = 5
	btDownloadSize = 20 << 20
	btUploadSize   = 5 << 20
	btTileDelay    = 300 * time.Millisecond // keeps the tiles in flight together
	btDeadline     = 240 * time.Second      // under the CTest timeout, so we clean up ourselves
	btSkip         = 77
)

// btAppSPKI is the base64 SHA-256 of the app certificate's public key.
var btAppSPKI string

type skipError struct{ reason string }

func (e skipError) Error() string { return e.reason }

func runBrowserTest(args []string) int {
	fs := flag.NewFlagSet("browsertest", flag.ContinueOnError)
	bridgeBinary := fs.String("bridge-binary", "", "the bridge_client program to test")
	out := fs.String("out", "", "folder for the screenshots and logs")
	if err := fs.Parse(args); err != nil {
		return 2
	}
	if *bridgeBinary == "" || *out == "" || fs.NArg() > 0 {
		fmt.Fprintln(os.Stderr, "usage: standin browsertest -bridge-binary PATH -out DIR")
		return 2
	}
	start := time.Now()
	h := &harness{bridgeBinary: *bridgeBinary, out: *out, deadline: start.Add(btDeadline)}
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		select {
		case s := <-signals:
			h.logf("stopped by %v", s)
		case <-time.After(btDeadline + 30*time.Second):
			h.logf("still running after %v", btDeadline+30*time.Second)
		}
		h.stopping.Store(true) // what fails from here on is the stop itself
		h.cleanup()
		os.Exit(1)
	}()
	err := h.run()
	h.cleanup()
	var skip skipError
	switch {
	case errors.As(err, &skip):
		h.logf("SKIP: %s", skip.reason)
		return btSkip
	case err != nil:
		h.failf("%v", err)
	}
	elapsed := time.Since(start).Round(100 * time.Millisecond)
	if h.stopping.Load() {
		return 1
	}
	if len(h.failures) > 0 {
		h.logf("FAIL after %v, %d checks passed, %d failed:", elapsed, h.passed, len(h.failures))
		for _, f := range h.failures {
			fmt.Println("  " + f)
		}
		h.logf("logs in %s", h.out)
		return 1
	}
	h.logf("PASS: %d checks in %v", h.passed, elapsed)
	return 0
}

type harness struct {
	bridgeBinary, out, work string
	deadline                time.Time

	mu       sync.Mutex // guards stops
	stops    []func()   // run last first
	stopOnce sync.Once

	passed   int
	failures []string
	stopping atomic.Bool

	app      *btApp
	caFile   string // the service's test CA, which the bridge trusts
	service  *serviceProc
	driver   *webDriver
	sinkSeen *btSink
}

func (h *harness) logf(format string, args ...interface{}) {
	if h.stopping.Load() {
		return
	}
	fmt.Printf("browsertest: "+format+"\n", args...)
}

func (h *harness) failf(format string, args ...interface{}) {
	msg := fmt.Sprintf(format, args...)
	h.failures = append(h.failures, msg)
	if !h.stopping.Load() {
		fmt.Println("browsertest: FAIL " + msg)
	}
}

// expect records one check: got must equal want.
func (h *harness) expect(name, got, want string) {
	if got != want {
		h.failf("%s: the browser shows %q, want %q", name, got, want)
		return
	}
	h.passed++
	fmt.Printf("browsertest: ok   %-32s %s\n", name, got)
}

func (h *harness) expectTrue(name string, ok bool, detail string) {
	if !ok {
		h.failf("%s: %s", name, detail)
		return
	}
	h.passed++
	fmt.Printf("browsertest: ok   %-32s %s\n", name, detail)
}

func (h *harness) onStop(f func()) {
	h.mu.Lock()
	h.stops = append(h.stops, f)
	h.mu.Unlock()
}

func (h *harness) cleanup() {
	h.stopOnce.Do(func() {
		h.mu.Lock()
		stops := h.stops
		h.mu.Unlock()
		for i := len(stops) - 1; i >= 0; i-- {
			stops[i]()
		}
	})
}

func (h *harness) remaining(max time.Duration) time.Duration {
	if left := time.Until(h.deadline); left < max {
		return left
	}
	return max
}

// waitFor polls cond until it holds, fails or the time is up.
func (h *harness) waitFor(what string, timeout time.Duration, cond func() (bool, error)) error {
	end := time.Now().Add(h.remaining(timeout))
	for {
		ok, err := cond()
		if err != nil {
			return fmt.Errorf("%s: %v", what, err)
		}
		if ok {
			return nil
		}
		if time.Now().After(end) {
			return fmt.Errorf("%s: gave up after %v", what, timeout)
		}
		time.Sleep(100 * time.Millisecond)
	}
}

func (h *harness) run() error {
	chromium, err := lookFirst("chromium", "chromium-browser")
	if err != nil {
		return skipError{"Chromium is not installed (Debian package chromium)"}
	}
	chromedriver, err := lookFirst("chromedriver")
	if err != nil {
		return skipError{"chromedriver is not installed (Debian package chromium-driver)"}
	}
	tinyproxy, err := lookFirst("tinyproxy")
	if err != nil {
		return errors.New("tinyproxy is not installed")
	}
	if err := os.MkdirAll(h.out, 0755); err != nil {
		return err
	}
	for _, old := range []string{"screenshot.png", "screenshot-app-proxy.png"} {
		os.Remove(filepath.Join(h.out, old)) // a failed run must not leave an old picture behind
	}
	if h.work, err = os.MkdirTemp("", "browsertest-"); err != nil {
		return err
	}
	h.onStop(func() { os.RemoveAll(h.work) })

	if err := h.startApp(); err != nil {
		return err
	}
	if h.service, err = h.startService(); err != nil {
		return err
	}
	if h.sinkSeen, err = startSink(h); err != nil {
		return err
	}
	if h.driver, err = h.startDriver(chromedriver); err != nil {
		return err
	}
	ingress := h.service.addr("ingress")

	// Direct: the bridge resolves app.internal itself. A proxy script sends the test's hosts to
	// the ingress and whatever else the browser tries on its own to the sink, so that nothing
	// leaves the machine.
	pac := fmt.Sprintf(`function FindProxyForURL(url, host) {
  if (host == %q) return "PROXY %s";
  return "PROXY 127.0.0.1:%d";
}`, btAppHost, ingress, h.sinkSeen.port)
	err = h.driver.open(chromium, "direct", "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64,"+
		base64.StdEncoding.EncodeToString([]byte(pac)))
	if err != nil {
		return skipError{fmt.Sprintf("Chromium cannot start (see %s): %v", filepath.Join(h.out, "chromedriver.log"), err)}
	}
	h.logf("Chromium %s started through chromedriver; proxy script: %s to the ingress %s", h.driver.browserVersion(),
		btAppHost, ingress)
	bridge, err := h.startBridge("direct")
	if err != nil {
		return err
	}
	origin := fmt.Sprintf("https://%s:%d", btAppHost, h.app.tlsPort)
	h.pageChecks("direct", origin, filepath.Join(h.out, "screenshot.png"))
	h.expectTrue("direct/host override", bridge.logs.has(fmt.Sprintf("Dialing addr %s:%d as 127.0.0.1:%d",
		btAppHost, h.app.tlsPort, h.app.tlsPort)), "the bridge dialled app.internal as 127.0.0.1")
	h.driver.close()
	bridge.stop()
	h.bridgeLogChecks("direct", bridge)
	if seen := h.sinkSeen.list(); len(seen) > 0 {
		h.logf("the browser also asked on its own for (sent to the sink): %s", strings.Join(seen, ", "))
	}

	// Through tinyproxy, except what the bypass expression names and the overridden host. A
	// proxy script cannot send loopback names to a proxy, so the browser's proxy is the ingress
	// itself, for loopback names too; tinyproxy refuses every host but localhost, so whatever
	// else the browser asks for goes no further.
	tinyPort, tinyLog, err := h.startTinyproxy(tinyproxy)
	if err != nil {
		return err
	}
	bridge, err = h.startBridge("app-proxy", "--application-http-proxy", fmt.Sprintf("127.0.0.1:%d", tinyPort),
		"-p", `^127\.0\.0\.1:`)
	if err != nil {
		return err
	}
	if err := h.driver.open(chromium, "app-proxy", "--proxy-server=http://"+ingress,
		"--proxy-bypass-list=<-loopback>"); err != nil {
		return err
	}
	h.logf("Chromium started again; proxy: the ingress %s for every host", ingress)
	origin = fmt.Sprintf("https://localhost:%d", h.app.tlsPort)
	h.pageChecks("app-proxy", origin, filepath.Join(h.out, "screenshot-app-proxy.png"))
	h.routeChecks(bridge, tinyLog)
	h.driver.close()
	bridge.stop()
	h.bridgeLogChecks("app-proxy", bridge)
	return nil
}

// bridgeLogChecks checks that the bridge dialled nothing but loopback addresses and that no
// sanitizer reported anything.
func (h *harness) bridgeLogChecks(pass string, bridge *bridgeProc) {
	const marker = "Dialing addr "
	var outside, reports []string
	dials := 0
	for _, line := range bridge.logs.all() {
		for _, report := range []string{"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
			"WARNING: ThreadSanitizer", "runtime error:"} {
			if strings.Contains(line, report) {
				reports = append(reports, line)
			}
		}
		i := strings.Index(line, marker)
		if i < 0 {
			continue
		}
		f := strings.Fields(line[i+len(marker):]) // ADDR as TARGET
		if len(f) < 3 {
			continue
		}
		dials++
		if host, _, err := net.SplitHostPort(f[2]); err != nil || !net.ParseIP(host).IsLoopback() {
			outside = append(outside, f[2])
		}
	}
	h.expectTrue(pass+"/loopback only", dials > 0 && len(outside) == 0,
		fmt.Sprintf("the bridge dialled %d times, outside loopback: %v", dials, outside))
	h.expectTrue(pass+"/no sanitizer reports", len(reports) == 0, fmt.Sprintf("%d reports in the bridge's log %v",
		len(reports), reports))
}

// routeChecks loads the header page under three names and checks the route each took: in the
// bridge's log, in what the app saw (tinyproxy's Via) and in tinyproxy's log.
func (h *harness) routeChecks(bridge *bridgeProc, tinyLog string) {
	routes := []struct {
		name, url  string
		tinyproxy  bool
		bridgeLine string // what the bridge logs for its choice
		tinyLine   string // what tinyproxy logs for it
	}{
		{"localhost: application proxy", fmt.Sprintf("http://localhost:%d/via", h.app.plainPort), true,
			fmt.Sprintf("Using application proxy for host localhost:%d", h.app.plainPort),
			fmt.Sprintf("GET http://localhost:%d/via ", h.app.plainPort)},
		{"127.0.0.1: bypass expression", fmt.Sprintf("http://127.0.0.1:%d/via", h.app.plainPort), false,
			fmt.Sprintf("Bypassing proxy for 127.0.0.1:%d", h.app.plainPort),
			fmt.Sprintf("127.0.0.1:%d", h.app.plainPort)},
		{"app.internal: host override", fmt.Sprintf("https://%s:%d/via", btAppHost, h.app.tlsPort), false,
			fmt.Sprintf("Bypassing application proxy for CONNECT host %s:%d", btAppHost, h.app.tlsPort),
			btAppHost},
	}
	for _, r := range routes {
		name := "app-proxy/" + r.name
		if err := h.driver.navigate(r.url); err != nil {
			h.failf("%s: %v", name, err)
			continue
		}
		var text string
		if err := h.driver.execute(`return document.body.innerText`, &text); err != nil {
			h.failf("%s: %v", name, err)
			continue
		}
		via := "Via: none"
		if r.tinyproxy {
			via = "(tinyproxy/" // "Via: 1.1 HOSTNAME (tinyproxy/VERSION)"
		}
		logged := h.waitFor(r.bridgeLine, 10*time.Second, func() (bool, error) { return bridge.logs.has(r.bridgeLine), nil })
		h.expectTrue(name, strings.Contains(text, via) && logged == nil,
			fmt.Sprintf("%s; bridge: %s (logged: %v)", strings.ReplaceAll(strings.TrimSpace(text), "\n", "; "),
				r.bridgeLine, logged == nil))
	}

	// tinyproxy logs each request it reads: it must have carried the page's tunnel and the
	// proxied header page, and nothing else of ours.
	tunnel := fmt.Sprintf("CONNECT localhost:%d ", h.app.tlsPort)
	var requests string
	refused := map[string]bool{}
	read := func() {
		data, _ := os.ReadFile(tinyLog)
		var lines []string
		const filtered = "Proxying refused on filtered domain "
		for _, line := range strings.Split(string(data), "\n") {
			if strings.Contains(line, "Request (file descriptor") {
				lines = append(lines, line)
			} else if i := strings.Index(line, filtered); i >= 0 {
				refused[strings.Trim(line[i+len(filtered):], `"`)] = true
			}
		}
		requests = strings.Join(lines, "\n")
	}
	h.waitFor("tinyproxy's log", 10*time.Second, func() (bool, error) {
		read()
		return strings.Contains(requests, tunnel) && strings.Contains(requests, routes[0].tinyLine), nil
	})
	if len(refused) > 0 {
		var hosts []string
		for host := range refused {
			hosts = append(hosts, host)
		}
		h.logf("the browser also asked on its own for (refused by tinyproxy): %s", strings.Join(hosts, ", "))
	}
	h.expectTrue("app-proxy/tinyproxy log: page", strings.Contains(requests, tunnel),
		"tinyproxy carried "+strings.TrimSpace(tunnel))
	for _, r := range routes {
		name := "app-proxy/tinyproxy log: " + strings.SplitN(r.name, ":", 2)[0]
		if r.tinyproxy {
			h.expectTrue(name, strings.Contains(requests, r.tinyLine), "tinyproxy carried "+strings.TrimSpace(r.tinyLine))
		} else {
			h.expectTrue(name, !strings.Contains(requests, r.tinyLine), "tinyproxy never saw "+r.tinyLine)
		}
	}
}

// pageChecks loads the test page at origin, waits for its checks, compares every row with
// what the app knows and saves a screenshot.
func (h *harness) pageChecks(pass, origin, screenshot string) {
	h.app.reset()
	streamsBefore := h.service.streamsOpened()
	loadStart := time.Now()
	if err := h.driver.navigate(origin + "/"); err != nil {
		h.failf("%s/page: %v", pass, err)
		return
	}
	// The upload goes as a user's would: a file chosen in the form's file input, then the form
	// sent by the page.
	uploadFile := filepath.Join(h.work, "upload-"+pass+".bin")
	uploadSum, err := writeRandomFile(uploadFile, btUploadSize)
	if err == nil {
		err = h.driver.chooseFile("#upload-file", uploadFile)
	}
	if err != nil {
		h.failf("%s/upload: choosing the file: %v", pass, err)
	}
	var state string
	err = h.waitFor(pass+": the page's checks", 120*time.Second, func() (bool, error) {
		// Not our page (an error page, say): no use waiting, tell what the browser shows.
		if err := h.driver.execute(`return document.body && document.body.dataset.state ||
			"another page: " + document.title + ": " + (document.body ? document.body.innerText : "")`, &state); err != nil {
			return false, err
		}
		if strings.HasPrefix(state, "another page: ") {
			return false, errors.New(strings.Join(strings.Fields(state), " "))
		}
		return state == "done", nil
	})
	if err != nil {
		h.failf("%v", err)
	}
	elapsed := time.Since(loadStart).Round(100 * time.Millisecond)
	var rows [][3]string
	if err := h.driver.execute(`return [...document.querySelectorAll("tr[data-check]")].map(
		r => [r.dataset.check, r.dataset.ok || "", r.cells[1].innerText])`, &rows); err != nil {
		h.failf("%s: reading the results: %v", pass, err)
	}
	if png, err := h.driver.screenshot(); err != nil {
		h.failf("%s: screenshot: %v", pass, err)
	} else if err := os.WriteFile(screenshot, png, 0644); err != nil {
		h.failf("%s: screenshot: %v", pass, err)
	} else {
		h.logf("screenshot of the %s page: %s", pass, screenshot)
	}

	up := h.app.lastUpload()
	upload := "(the app got no upload)"
	if up.size > 0 {
		upload = fmt.Sprintf("%d bytes, SHA-256 %s, the app got the same", up.size, up.sum)
	}
	want := map[string]string{
		"page":      origin + ", secure context: true",
		"tiles":     fmt.Sprintf("%d of %d tiles loaded", btTiles, btTiles),
		"websocket": "echo: hello through the bridge",
		"events":    fmt.Sprintf("%d of %d events, last: event %d", btEvents, btEvents, btEvents),
		"download":  fmt.Sprintf("%d bytes, SHA-256 %x, as the app says", btDownloadSize, h.app.downloadSum),
		"upload":    upload,
	}
	seen := map[string]bool{}
	for _, row := range rows {
		name, ok, text := row[0], row[1], row[2]
		seen[name] = true
		if ok != "1" {
			h.failf("%s/%s: the page reports a failure: %s", pass, name, text)
			continue
		}
		h.expect(pass+"/"+name, text, want[name])
	}
	for _, name := range []string{"page", "tiles", "websocket", "events", "download", "upload"} {
		if !seen[name] {
			h.failf("%s/%s: the page shows no result", pass, name)
		}
	}
	h.expect(pass+"/upload is the chosen file", up.sum, uploadSum)
	tiles, peak := h.app.tileStats()
	h.expectTrue(pass+"/tiles at once", tiles == btTiles && peak >= 2,
		fmt.Sprintf("the app served %d tiles, up to %d at once", tiles, peak))
	streams := h.service.streamsOpened() - streamsBefore
	h.expectTrue(pass+"/through the ingress", streams >= 2,
		fmt.Sprintf("%d streams opened through the bridge; page done in %v", streams, elapsed))
}

// ---- the internal app ----

type btUpload struct {
	size int64
	sum  string
}

type btApp struct {
	tlsPort, plainPort int
	download           []byte
	downloadSum        [32]byte

	mu       sync.Mutex
	tiles    int
	inFlight int
	peak     int
	lastUp   btUpload
}

func (a *btApp) reset() {
	a.mu.Lock()
	defer a.mu.Unlock()
	a.tiles, a.peak, a.lastUp = 0, 0, btUpload{}
}

func (a *btApp) tileStats() (int, int) {
	a.mu.Lock()
	defer a.mu.Unlock()
	return a.tiles, a.peak
}

func (a *btApp) lastUpload() btUpload {
	a.mu.Lock()
	defer a.mu.Unlock()
	return a.lastUp
}

// startApp serves the test pages over HTTPS (for app.internal and localhost, from a test CA
// made here) and the header page over plain HTTP, both on 127.0.0.1 only.
func (h *harness) startApp() error {
	a := &btApp{download: make([]byte, btDownloadSize)}
	if _, err := rand.Read(a.download); err != nil { // random, so nothing on the way can compress it
		return err
	}
	a.downloadSum = sha256.Sum256(a.download)
	cert, spki, err := appCertificate()
	if err != nil {
		return err
	}
	h.app = a
	btAppSPKI = spki
	tlsLn, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	plainLn, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		tlsLn.Close()
		return err
	}
	a.tlsPort = tlsLn.Addr().(*net.TCPAddr).Port
	a.plainPort = plainLn.Addr().(*net.TCPAddr).Port
	// HTTP/1.1 only: the browser then opens several tunnels at once for the tiles.
	server := &http.Server{Handler: a.handler(), ReadHeaderTimeout: 30 * time.Second,
		TLSConfig:    &tls.Config{Certificates: []tls.Certificate{cert}},
		TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){}}
	plain := &http.Server{Handler: a.handler(), ReadHeaderTimeout: 30 * time.Second}
	go server.ServeTLS(tlsLn, "", "")
	go plain.Serve(plainLn)
	h.onStop(func() { server.Close(); plain.Close() })
	h.logf("internal app on https://127.0.0.1:%d (named %s only by the bridge) and http://127.0.0.1:%d",
		a.tlsPort, btAppHost, a.plainPort)
	return nil
}

func (a *btApp) handler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path != "/" {
			http.NotFound(w, r)
			return
		}
		var tiles strings.Builder
		for i := 1; i <= btTiles; i++ {
			fmt.Fprintf(&tiles, `<img src="/tile/%d.svg" alt="tile %d">`, i, i)
		}
		page := strings.NewReplacer("{TILES}", tiles.String(), "{EVENTS}", strconv.Itoa(btEvents),
			"{DOWNLOAD}", strconv.Itoa(btDownloadSize), "{UPLOAD}", strconv.Itoa(btUploadSize)).Replace(btPage)
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		io.WriteString(w, page)
	})
	mux.HandleFunc("/tile/", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.Atoi(strings.TrimSuffix(strings.TrimPrefix(r.URL.Path, "/tile/"), ".svg"))
		a.mu.Lock()
		a.tiles++
		a.inFlight++
		if a.inFlight > a.peak {
			a.peak = a.inFlight
		}
		a.mu.Unlock()
		time.Sleep(btTileDelay)
		a.mu.Lock()
		a.inFlight--
		a.mu.Unlock()
		w.Header().Set("Content-Type", "image/svg+xml")
		fmt.Fprintf(w, `<svg xmlns="http://www.w3.org/2000/svg" width="44" height="44">`+
			`<rect width="44" height="44" rx="6" fill="hsl(%d,55%%,45%%)"/><text x="22" y="28" `+
			`font-family="sans-serif" font-size="16" text-anchor="middle" fill="#fff">%d</text></svg>`, n*17, n)
	})
	upgrader := websocket.Upgrader{}
	mux.HandleFunc("/ws", func(w http.ResponseWriter, r *http.Request) {
		c, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		defer c.Close()
		for {
			kind, msg, err := c.ReadMessage()
			if err != nil {
				return
			}
			c.WriteMessage(kind, append([]byte("echo: "), msg...))
		}
	})
	mux.HandleFunc("/events", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.Atoi(r.URL.Query().Get("n"))
		w.Header().Set("Content-Type", "text/event-stream")
		for i := 1; i <= n; i++ {
			fmt.Fprintf(w, "data: event %d\n\n", i)
			w.(http.Flusher).Flush()
			time.Sleep(100 * time.Millisecond)
		}
		// Stay open: a closed stream makes EventSource reconnect and count again.
		select {
		case <-r.Context().Done():
		case <-time.After(60 * time.Second):
		}
	})
	mux.HandleFunc("/download", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/octet-stream")
		w.Header().Set("Content-Length", strconv.Itoa(len(a.download)))
		w.Write(a.download)
	})
	mux.HandleFunc("/download.sha256", func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "%x\n", a.downloadSum)
	})
	mux.HandleFunc("/upload", func(w http.ResponseWriter, r *http.Request) {
		reader, err := r.MultipartReader()
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		for {
			part, err := reader.NextPart()
			if err != nil {
				http.Error(w, "no file part", http.StatusBadRequest)
				return
			}
			if part.FormName() != "file" {
				continue
			}
			hash := sha256.New()
			n, err := io.Copy(hash, part)
			if err != nil {
				http.Error(w, err.Error(), http.StatusBadRequest)
				return
			}
			up := btUpload{size: n, sum: fmt.Sprintf("%x", hash.Sum(nil))}
			a.mu.Lock()
			a.lastUp = up
			a.mu.Unlock()
			fmt.Fprintf(w, "%d %s", up.size, up.sum)
			return
		}
	})
	mux.HandleFunc("/via", func(w http.ResponseWriter, r *http.Request) {
		via := r.Header.Get("Via")
		if via == "" {
			via = "none"
		}
		w.Header().Set("Content-Type", "text/plain")
		fmt.Fprintf(w, "Host: %s\nVia: %s\n", r.Host, via)
	})
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Cache-Control", "no-store")
		mux.ServeHTTP(w, r)
	})
}

// appCertificate makes a test CA and, signed by it, the app's certificate for app.internal and
// localhost. It returns the certificate and the base64 SHA-256 of its public key, which the
// browser is told to trust (and no other certificate).
func appCertificate() (tls.Certificate, string, error) {
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	caTemplate := &x509.Certificate{
		SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "Tandrel test CA"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		IsCA: true, KeyUsage: x509.KeyUsageCertSign, BasicConstraintsValid: true,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTemplate, caTemplate, &caKey.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	caCert, _ := x509.ParseCertificate(caDER)
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	leaf := &x509.Certificate{
		SerialNumber: big.NewInt(2), Subject: pkix.Name{CommonName: btAppHost},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		KeyUsage:    x509.KeyUsageDigitalSignature,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		DNSNames:    []string{btAppHost, "localhost"},
	}
	leafDER, err := x509.CreateCertificate(rand.Reader, leaf, caCert, &key.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	parsed, err := x509.ParseCertificate(leafDER)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	spki := sha256.Sum256(parsed.RawSubjectPublicKeyInfo)
	cert := tls.Certificate{Certificate: [][]byte{leafDER, caDER}, PrivateKey: key, Leaf: parsed}
	return cert, base64.StdEncoding.EncodeToString(spki[:]), nil
}

// ---- child processes ----

type child struct {
	cmd  *exec.Cmd
	done chan struct{}
	// group: the child leads its own process group, so that what it started goes with it.
	group bool
	once  sync.Once
}

// startChild starts cmd and registers its stop. The child gets SIGKILL if we die first.
func (h *harness) startChild(name string, cmd *exec.Cmd, group bool) (*child, error) {
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL, Setpgid: group}
	if err := cmd.Start(); err != nil {
		return nil, fmt.Errorf("%s: %v", name, err)
	}
	c := &child{cmd: cmd, done: make(chan struct{}), group: group}
	go func() {
		cmd.Wait()
		close(c.done)
	}()
	h.onStop(c.stop)
	return c, nil
}

func (c *child) exited() bool {
	select {
	case <-c.done:
		return true
	default:
		return false
	}
}

// stop ends the child by its PID: SIGTERM, then SIGKILL after a grace period; a group leader's
// remaining group (chromedriver's browsers) is killed by the group's id.
func (c *child) stop() {
	c.once.Do(func() {
		pid := c.cmd.Process.Pid
		if !c.exited() {
			syscall.Kill(pid, syscall.SIGTERM)
			select {
			case <-c.done:
			case <-time.After(5 * time.Second):
				syscall.Kill(pid, syscall.SIGKILL)
				<-c.done
			}
		}
		if c.group {
			syscall.Kill(-pid, syscall.SIGKILL)
		}
	})
}

// pipeLines starts a reader of the child's output that copies it to logFile and hands each
// line to onLine; read is closed once the child's last line is in.
func pipeLines(logFile string, onLine func(string)) (w *os.File, closeW func(), read chan struct{}, err error) {
	r, w, err := os.Pipe()
	if err != nil {
		return nil, nil, nil, err
	}
	f, err := os.Create(logFile)
	if err != nil {
		r.Close()
		w.Close()
		return nil, nil, nil, err
	}
	read = make(chan struct{})
	go func() {
		defer close(read)
		defer f.Close()
		defer r.Close()
		scanner := bufio.NewScanner(r)
		scanner.Buffer(make([]byte, 64*1024), 1024*1024)
		for scanner.Scan() {
			line := scanner.Text()
			f.WriteString(line + "\n")
			if onLine != nil {
				onLine(line)
			}
		}
	}()
	return w, func() { w.Close() }, read, nil
}

type serviceProc struct {
	mu      sync.Mutex
	addrs   map[string]string // bridge, ingress, admin
	streams int
}

func (s *serviceProc) streamsOpened() int {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.streams
}

func (s *serviceProc) addr(name string) string {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.addrs[name]
}

// startService runs this program's serve mode as a child, with TLS on the bridge endpoint.
func (h *harness) startService() (*serviceProc, error) {
	self, err := os.Executable()
	if err != nil {
		return nil, err
	}
	tlsDir := filepath.Join(h.work, "tls")
	h.caFile = filepath.Join(tlsDir, "ca.pem")
	s := &serviceProc{addrs: map[string]string{}}
	out, closeOut, _, err := pipeLines(filepath.Join(h.out, "service.log"), func(line string) {
		f := strings.Fields(line)
		s.mu.Lock()
		defer s.mu.Unlock()
		switch {
		case len(f) == 3 && f[0] == "listening":
			s.addrs[f[1]] = f[2]
		case len(f) >= 4 && f[0] == "event" && f[1] == "stream" && f[3] == "opened":
			s.streams++
		}
	})
	if err != nil {
		return nil, err
	}
	cmd := exec.Command(self, "serve", "-tls-dir", tlsDir, "-tokens", btToken)
	cmd.Stdout, cmd.Stderr = out, out
	c, err := h.startChild("service", cmd, false)
	closeOut()
	if err != nil {
		return nil, err
	}
	err = h.waitFor("the stand-in service", 30*time.Second, func() (bool, error) {
		if c.exited() {
			return false, errors.New("exited; see service.log")
		}
		return s.addr("admin") != "", nil
	})
	if err != nil {
		return nil, err
	}
	h.logf("service: bridge endpoint %s (TLS), ingress %s", s.addr("bridge"), s.addr("ingress"))
	return s, nil
}

type lineLog struct {
	mu    sync.Mutex
	lines []string
}

func (l *lineLog) add(line string) {
	l.mu.Lock()
	l.lines = append(l.lines, line)
	l.mu.Unlock()
}

func (l *lineLog) all() []string {
	l.mu.Lock()
	defer l.mu.Unlock()
	return append([]string(nil), l.lines...)
}

func (l *lineLog) has(part string) bool {
	l.mu.Lock()
	defer l.mu.Unlock()
	for _, line := range l.lines {
		if strings.Contains(line, part) {
			return true
		}
	}
	return false
}

type bridgeProc struct {
	*child
	logs *lineLog
	read chan struct{} // its output is all in logs
}

// stop also removes the unix socket that the bridge's local proxy leaves behind when killed.
func (b *bridgeProc) stop() {
	b.child.stop()
	select {
	case <-b.read:
	case <-time.After(5 * time.Second):
	}
	b.logs.mu.Lock()
	defer b.logs.mu.Unlock()
	const marker = "Also listening on socket at "
	for _, line := range b.logs.lines {
		if i := strings.Index(line, marker); i >= 0 {
			path := strings.Fields(line[i+len(marker):])[0]
			if strings.HasPrefix(path, "/tmp/bridge.") && strings.HasSuffix(path, ".sock") {
				os.Remove(path)
			}
		}
	}
}

// startBridge runs the program under test against the service and waits until /stats shows
// it connected.
func (h *harness) startBridge(name string, extra ...string) (*bridgeProc, error) {
	diagnostics, err := freePort()
	if err != nil {
		return nil, err
	}
	_, bridgePort, _ := net.SplitHostPort(h.service.addr("bridge"))
	args := append([]string{"-t", btToken, "-n", "browser-test-" + name, "-b", "localhost:" + bridgePort,
		"--host-overrides", btAppHost + "=127.0.0.1", "--log-level", "DEBUG"}, extra...)
	b := &bridgeProc{logs: &lineLog{}}
	logName := "bridge-" + name + ".log"
	out, closeOut, read, err := pipeLines(filepath.Join(h.out, logName), b.logs.add)
	if err != nil {
		return nil, err
	}
	b.read = read
	cmd := exec.Command(h.bridgeBinary, args...)
	cmd.Env = append(os.Environ(), "NO_COLOR=1", "BRIDGE_DIAGNOSTICS_PORT="+strconv.Itoa(diagnostics),
		"SSL_CERT_FILE="+h.caFile)
	cmd.Stdout, cmd.Stderr = out, out
	b.child, err = h.startChild("bridge", cmd, false)
	closeOut()
	if err != nil {
		return nil, err
	}
	h.onStop(b.stop)
	stats := fmt.Sprintf("http://127.0.0.1:%d/stats", diagnostics)
	client := &http.Client{Timeout: 5 * time.Second}
	err = h.waitFor("the bridge ("+name+") to connect", 60*time.Second, func() (bool, error) {
		if b.exited() {
			return false, fmt.Errorf("exited; see %s", logName)
		}
		resp, err := client.Get(stats)
		if err != nil {
			return false, nil
		}
		resp.Body.Close()
		return resp.StatusCode == http.StatusOK, nil
	})
	if err != nil {
		return nil, err
	}
	h.logf("bridge (%s) connected: %s %s", name, h.bridgeBinary, strings.Join(args, " "))
	return b, nil
}

// startTinyproxy runs tinyproxy on a free loopback port, logging each request and refusing
// every host but localhost.
func (h *harness) startTinyproxy(binary string) (int, string, error) {
	port, err := freePort()
	if err != nil {
		return 0, "", err
	}
	logFile := filepath.Join(h.out, "tinyproxy.log")
	os.Remove(logFile)
	conf := filepath.Join(h.work, "tinyproxy.conf")
	filter := filepath.Join(h.work, "tinyproxy.filter")
	if err := os.WriteFile(filter, []byte("^localhost$\n"), 0644); err != nil {
		return 0, "", err
	}
	text := fmt.Sprintf("Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 50\n"+
		"LogFile %q\nLogLevel Info\nFilter %q\nFilterDefaultDeny Yes\n", port, logFile, filter)
	if os.Geteuid() == 0 {
		text += "User root\nGroup root\n"
	}
	if err := os.WriteFile(conf, []byte(text), 0644); err != nil {
		return 0, "", err
	}
	out, closeOut, _, err := pipeLines(filepath.Join(h.out, "tinyproxy.out"), nil)
	if err != nil {
		return 0, "", err
	}
	cmd := exec.Command(binary, "-d", "-c", conf)
	cmd.Stdout, cmd.Stderr = out, out
	c, err := h.startChild("tinyproxy", cmd, false)
	closeOut()
	if err != nil {
		return 0, "", err
	}
	err = h.waitFor("tinyproxy", 30*time.Second, func() (bool, error) {
		if c.exited() {
			return false, errors.New("exited; see tinyproxy.out")
		}
		conn, err := net.DialTimeout("tcp", fmt.Sprintf("127.0.0.1:%d", port), time.Second)
		if err != nil {
			return false, nil
		}
		conn.Close()
		return true, nil
	})
	if err != nil {
		return 0, "", err
	}
	h.logf("tinyproxy on 127.0.0.1:%d", port)
	return port, logFile, nil
}

// ---- the browser ----

// btSink stands in for every host the test does not serve: the browser's proxy script sends
// them here, so nothing the browser does on its own leaves the machine.
type btSink struct {
	port int
	mu   sync.Mutex
	seen map[string]bool
}

func (s *btSink) list() []string {
	s.mu.Lock()
	defer s.mu.Unlock()
	var out []string
	for k := range s.seen {
		out = append(out, k)
	}
	return out
}

func startSink(h *harness) (*btSink, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, err
	}
	s := &btSink{port: ln.Addr().(*net.TCPAddr).Port, seen: map[string]bool{}}
	h.onStop(func() { ln.Close() })
	go func() {
		for {
			conn, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer conn.Close()
				conn.SetReadDeadline(time.Now().Add(5 * time.Second))
				line, _ := bufio.NewReader(conn).ReadString('\n')
				if f := strings.Fields(line); len(f) >= 2 {
					target := f[1] // host:port for CONNECT, an absolute URL otherwise
					if u, err := url.Parse(target); err == nil && u.Host != "" {
						target = u.Host
					}
					s.mu.Lock()
					s.seen[target] = true
					s.mu.Unlock()
				}
			}()
		}
	}()
	return s, nil
}

type webDriver struct {
	base   string // http://127.0.0.1:PORT
	client *http.Client
	work   string

	mu      sync.Mutex // the session may be closed by a signal's cleanup
	session string
	version string
}

// startDriver starts chromedriver; failing to is a skip, not a failure.
func (h *harness) startDriver(chromedriver string) (*webDriver, error) {
	port, err := freePort()
	if err != nil {
		return nil, err
	}
	out, closeOut, _, err := pipeLines(filepath.Join(h.out, "chromedriver.out"), nil)
	if err != nil {
		return nil, err
	}
	cmd := exec.Command(chromedriver, "--port="+strconv.Itoa(port),
		"--log-path="+filepath.Join(h.out, "chromedriver.log"))
	cmd.Stdout, cmd.Stderr = out, out
	driverProc, err := h.startChild("chromedriver", cmd, true)
	closeOut()
	if err != nil {
		return nil, skipError{"chromedriver cannot start: " + err.Error()}
	}
	wd := &webDriver{base: fmt.Sprintf("http://127.0.0.1:%d", port), work: h.work,
		client: &http.Client{Timeout: 150 * time.Second}}
	err = h.waitFor("chromedriver", 30*time.Second, func() (bool, error) {
		if driverProc.exited() {
			return false, errors.New("exited; see chromedriver.out")
		}
		var status struct {
			Ready bool `json:"ready"`
		}
		return wd.call("GET", "/status", nil, &status) == nil && status.Ready, nil
	})
	if err != nil {
		return nil, skipError{"chromedriver did not start: " + err.Error()}
	}
	h.onStop(wd.close)
	if os.Geteuid() == 0 {
		h.logf("running as root, so Chromium runs with --no-sandbox (it refuses to start as root otherwise)")
	}
	return wd, nil
}

// open starts a headless Chromium session with its own profile and the given proxy options.
// It trusts the app's certificate by its public key, and no other.
func (wd *webDriver) open(chromium, name string, proxy ...string) error {
	args := append([]string{
		"--headless", "--window-size=1000,640", "--hide-scrollbars",
		"--user-data-dir=" + filepath.Join(wd.work, "profile-"+name),
		"--ignore-certificate-errors-spki-list=" + btAppSPKI,
		"--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
		"--disable-component-update", "--disable-background-networking", "--disable-sync",
	}, proxy...)
	if os.Geteuid() == 0 {
		args = append(args, "--no-sandbox")
	}
	caps := map[string]interface{}{"capabilities": map[string]interface{}{"alwaysMatch": map[string]interface{}{
		"browserName":         "chrome",
		"goog:chromeOptions":  map[string]interface{}{"binary": chromium, "args": args},
		"timeouts":            map[string]int{"pageLoad": 90000, "script": 60000},
		"acceptInsecureCerts": false,
	}}}
	var session struct {
		SessionID    string                 `json:"sessionId"`
		Capabilities map[string]interface{} `json:"capabilities"`
	}
	if err := wd.call("POST", "/session", caps, &session); err != nil {
		return err
	}
	wd.mu.Lock()
	wd.session = session.SessionID
	wd.version, _ = session.Capabilities["browserVersion"].(string)
	wd.mu.Unlock()
	return nil
}

func (wd *webDriver) browserVersion() string {
	wd.mu.Lock()
	defer wd.mu.Unlock()
	return wd.version
}

// close ends the session, and with it the browser, before the driver is stopped.
func (wd *webDriver) close() {
	wd.mu.Lock()
	session := wd.session
	wd.session = ""
	wd.mu.Unlock()
	if session != "" {
		quick := &webDriver{base: wd.base, client: &http.Client{Timeout: 20 * time.Second}, session: session}
		quick.call("DELETE", "", nil, nil)
	}
}

// call sends one WebDriver command; path is relative to the session once there is one.
func (wd *webDriver) call(method, path string, body, result interface{}) error {
	wd.mu.Lock()
	target := wd.base + path
	if wd.session != "" {
		target = wd.base + "/session/" + wd.session + path
	}
	wd.mu.Unlock()
	var reader io.Reader
	if body != nil {
		data, err := json.Marshal(body)
		if err != nil {
			return err
		}
		reader = bytes.NewReader(data)
	}
	req, err := http.NewRequest(method, target, reader)
	if err != nil {
		return err
	}
	req.Header.Set("Content-Type", "application/json")
	resp, err := wd.client.Do(req)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	var answer struct {
		Value json.RawMessage `json:"value"`
	}
	if err := json.NewDecoder(resp.Body).Decode(&answer); err != nil {
		return fmt.Errorf("%s %s: HTTP %d, %v", method, path, resp.StatusCode, err)
	}
	if resp.StatusCode != http.StatusOK {
		var e struct {
			Error   string `json:"error"`
			Message string `json:"message"`
		}
		json.Unmarshal(answer.Value, &e)
		return fmt.Errorf("%s: %s", e.Error, firstLine(e.Message))
	}
	if result != nil {
		return json.Unmarshal(answer.Value, result)
	}
	return nil
}

func (wd *webDriver) navigate(to string) error {
	return wd.call("POST", "/url", map[string]string{"url": to}, nil)
}

func (wd *webDriver) execute(script string, result interface{}) error {
	return wd.call("POST", "/execute/sync", map[string]interface{}{"script": script, "args": []interface{}{}}, result)
}

// chooseFile sets the file of the file input that `css` selects, as a user's choice would.
func (wd *webDriver) chooseFile(css, path string) error {
	var element map[string]string
	if err := wd.call("POST", "/element", map[string]string{"using": "css selector", "value": css}, &element); err != nil {
		return err
	}
	id := element["element-6066-11e4-a52e-4f735466cecf"]
	if id == "" {
		id = element["ELEMENT"] // the driver's older protocol
	}
	if id == "" {
		return fmt.Errorf("no element %s: %v", css, element)
	}
	return wd.call("POST", "/element/"+id+"/value", map[string]string{"text": path}, nil)
}

// writeRandomFile writes n random bytes to path and gives their SHA-256 in hex.
func writeRandomFile(path string, n int) (string, error) {
	data := make([]byte, n)
	if _, err := rand.Read(data); err != nil {
		return "", err
	}
	sum := sha256.Sum256(data)
	return fmt.Sprintf("%x", sum), os.WriteFile(path, data, 0600)
}

func (wd *webDriver) screenshot() ([]byte, error) {
	var data string
	if err := wd.call("GET", "/screenshot", nil, &data); err != nil {
		return nil, err
	}
	return base64.StdEncoding.DecodeString(data)
}

// ---- helpers ----

func lookFirst(names ...string) (string, error) {
	for _, name := range names {
		if path, err := exec.LookPath(name); err == nil {
			return path, nil
		}
	}
	return "", fmt.Errorf("none of %v found", names)
}

func freePort() (int, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer ln.Close()
	return ln.Addr().(*net.TCPAddr).Port, nil
}

func firstLine(s string) string {
	if i := strings.IndexByte(s, '\n'); i >= 0 {
		return s[:i]
	}
	return s
}

// btPage runs the checks in the browser and shows what it saw, one row each; body's
// data-state becomes "done" when all rows have their answer.
const btPage = `<!doctype html>
<html><head><meta charset="utf-8"><title>Bridge browser test</title>
<style>
body{font:15px sans-serif;margin:20px;color:#222}
h1{font-size:22px;margin:0 0 4px}
#tiles{display:grid;grid-template-columns:repeat(10,44px);gap:4px;margin:14px 0}
#tiles img{width:44px;height:44px}
table{border-collapse:collapse}
td,th{padding:5px 10px;border-bottom:1px solid #ddd;text-align:left;vertical-align:top}
td:nth-child(2){font:12px monospace;max-width:820px;word-break:break-all}
.ok{color:#080;font-weight:bold}.fail{color:#c00;font-weight:bold}
</style></head>
<body data-state="running">
<h1>Internal app reached through the bridge</h1>
<div id="where"></div>
<div id="tiles">{TILES}</div>
<form id="upload-form" method="post" action="/upload" enctype="multipart/form-data" target="upload-frame">
<label>File to upload: <input type="file" name="file" id="upload-file"></label></form>
<iframe name="upload-frame" id="upload-frame" hidden></iframe>
<table><tbody id="results"><tr><th>check</th><th>what the page saw</th><th></th></tr></tbody></table>
<script>
const EVENTS = {EVENTS}, DOWNLOAD = {DOWNLOAD}, UPLOAD = {UPLOAD};
const rows = {};
for (const name of ["page", "tiles", "websocket", "events", "download", "upload"]) {
  const tr = document.createElement("tr");
  tr.dataset.check = name;
  for (const text of [name, "running\u2026", ""]) tr.insertCell().textContent = text;
  document.getElementById("results").appendChild(tr);
  rows[name] = tr;
}
function show(name, ok, text) {
  const tr = rows[name];
  tr.dataset.ok = ok ? "1" : "0";
  tr.cells[1].textContent = text;
  tr.cells[2].textContent = ok ? "ok" : "FAIL";
  tr.cells[2].className = ok ? "ok" : "fail";
}
async function run(name, check) {
  try {
    const [ok, text] = await check();
    show(name, ok, text);
  } catch (e) {
    show(name, false, "error: " + e);
  }
}
const hex = buf => Array.from(new Uint8Array(buf), b => b.toString(16).padStart(2, "0")).join("");

function page() {
  document.getElementById("where").textContent = "Served to " + location.host + " over " + location.protocol;
  return [location.protocol === "https:" && isSecureContext, location.origin + ", secure context: " + isSecureContext];
}
function tiles() {
  const all = [...document.querySelectorAll("#tiles img")];
  const n = all.filter(img => img.complete && img.naturalWidth > 0).length;
  return [n > 0 && n === all.length, n + " of " + all.length + " tiles loaded"];
}
function websocket() {
  return new Promise((resolve, reject) => {
    const message = "hello through the bridge";
    const ws = new WebSocket("wss://" + location.host + "/ws");
    ws.onopen = () => ws.send(message);
    ws.onmessage = e => { ws.close(); resolve([e.data === "echo: " + message, e.data]); };
    ws.onerror = () => reject(new Error("the WebSocket failed"));
  });
}
function events() {
  return new Promise(resolve => {
    const source = new EventSource("/events?n=" + EVENTS);
    let n = 0;
    source.onmessage = e => {
      if (++n === EVENTS) {
        source.close();
        resolve([true, n + " of " + EVENTS + " events, last: " + e.data]);
      }
    };
    source.onerror = () => { source.close(); resolve([false, n + " of " + EVENTS + " events, then the stream failed"]); };
  });
}
async function download() {
  const want = (await (await fetch("/download.sha256")).text()).trim();
  const body = await (await fetch("/download")).arrayBuffer();
  const got = hex(await crypto.subtle.digest("SHA-256", body));
  return [got === want && body.byteLength === DOWNLOAD,
    body.byteLength + " bytes, SHA-256 " + got + (got === want ? ", as the app says" : ", the app says " + want)];
}
async function upload() {
  // The file is chosen in the form as a user would choose it; then the form is sent.
  const input = document.getElementById("upload-file");
  for (let i = 0; i < 600 && input.files.length === 0; i++) await new Promise(r => setTimeout(r, 100));
  if (input.files.length === 0) return [false, "no file was chosen"];
  const file = input.files[0];
  const local = hex(await crypto.subtle.digest("SHA-256", await file.arrayBuffer()));
  const frame = document.getElementById("upload-frame");
  const answered = new Promise(resolve => frame.addEventListener("load", resolve, {once: true}));
  document.getElementById("upload-form").submit();
  await answered;
  const answer = frame.contentDocument.body.innerText.trim();
  const same = file.size === UPLOAD && answer === file.size + " " + local;
  return [same, file.size + " bytes, SHA-256 " + local + (same ? ", the app got the same" : ", the app got " + answer)];
}
window.addEventListener("load", async () => {
  await run("page", page);
  await run("tiles", tiles);
  await Promise.all([run("websocket", websocket), run("events", events)]);
  await run("download", download);
  await run("upload", upload);
  document.body.dataset.state = "done";
});
</script>
</body></html>
`
