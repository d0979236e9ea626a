package main

// standin soakload: many concurrent transfers through the service's ingress, as CONNECT tunnels
// and as absolute-form requests, downloads from the app's /bytes and uploads to its /sha256, of
// sizes spread log-uniformly from one byte to -max-size. Each transfer either completes with the
// right checksum, or fails in a way its client sees (an error, a reset, a non-200 answer, a body
// shorter than its framing says). A transfer that completes by its framing with the wrong length
// or checksum is lost: it is printed as a LOSS line and counted.

import (
	"bufio"
	"bytes"
	"crypto/sha256"
	"errors"
	"flag"
	"fmt"
	"hash"
	"io"
	"math"
	"math/rand"
	"net"
	"net/http"
	neturl "net/url"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

type soakLoad struct {
	ingress, app string
	maxSize      int64
	idle         time.Duration
	end          time.Time
	uploadData   []byte // what uploads send, from a random place in it onwards, round and round

	nextID int64

	mu       sync.Mutex
	ok       map[string]int // by mode and direction
	failed   map[string]int // by mode and direction
	reasons  map[string]int // by phase and kind of failure
	examples map[string]string
	lost     int
	stalled  int
	okBytes  int64
	partial  int64 // bytes moved by failed transfers
	inFlight int
}

func runSoakLoad(args []string) error {
	fs := flag.NewFlagSet("soakload", flag.ContinueOnError)
	ingress := fs.String("ingress", "", "the service's ingress (an HTTP proxy port)")
	app := fs.String("app", "", "the app (standin app) as the bridge reaches it")
	seconds := fs.Int("seconds", 60, "start transfers for this long")
	concurrency := fs.Int("concurrency", 16, "transfers at once")
	maxSize := fs.Int64("max-size", 32<<20, "largest transfer in bytes")
	seed := fs.Int64("seed", time.Now().UnixNano(), "random seed")
	idle := fs.Duration("idle-timeout", 30*time.Second, "a transfer without progress this long fails as stalled")
	drain := fs.Duration("drain", 2*time.Minute, "longest wait for the transfers under way at the end")
	if err := fs.Parse(args); err != nil {
		return err
	}
	if *ingress == "" || *app == "" {
		return errors.New("-ingress and -app are required")
	}
	if *maxSize < 1 || *concurrency < 1 {
		return errors.New("-max-size and -concurrency must be positive")
	}
	l := &soakLoad{ingress: *ingress, app: *app, maxSize: *maxSize, idle: *idle,
		end: time.Now().Add(time.Duration(*seconds) * time.Second), ok: map[string]int{},
		failed: map[string]int{}, reasons: map[string]int{}, examples: map[string]string{}}
	rng := rand.New(rand.NewSource(*seed))
	l.uploadData = make([]byte, 4<<20)
	rng.Read(l.uploadData)
	fmt.Printf("soakload seed=%d concurrency=%d max-size=%d seconds=%d\n", *seed, *concurrency, *maxSize, *seconds)

	var wg sync.WaitGroup
	for i := 0; i < *concurrency; i++ {
		wg.Add(1)
		go func(seed int64) {
			defer wg.Done()
			rng := rand.New(rand.NewSource(seed))
			for time.Now().Before(l.end) {
				l.connection(rng)
			}
		}(rng.Int63())
	}
	finished := make(chan struct{})
	go func() { wg.Wait(); close(finished) }()
	started := time.Now()
	ticker := time.NewTicker(10 * time.Second)
	defer ticker.Stop()
	var drainEnd <-chan time.Time
	for done := false; !done; {
		select {
		case <-finished:
			done = true
		case <-ticker.C:
			l.progress(time.Since(started))
			if drainEnd == nil && time.Now().After(l.end) {
				drainEnd = time.After(*drain)
			}
		case <-drainEnd:
			l.mu.Lock()
			fmt.Printf("soakload gave up waiting for %d transfers after %s\n", l.inFlight, *drain)
			l.stalled += l.inFlight
			l.mu.Unlock()
			done = true
		}
	}
	l.summary()
	return nil
}

func (l *soakLoad) progress(elapsed time.Duration) {
	l.mu.Lock()
	defer l.mu.Unlock()
	ok, failed := l.totals()
	fmt.Printf("soakload t=%s ok=%d failed=%d lost=%d bytes=%d in-flight=%d\n",
		elapsed.Round(time.Second), ok, failed, l.lost, l.okBytes, l.inFlight)
}

// summary prints key=value lines for scripts/soak.
func (l *soakLoad) summary() {
	l.mu.Lock()
	defer l.mu.Unlock()
	ok, failed := l.totals()
	fmt.Printf("soakload-result transfers=%d ok=%d failed=%d lost=%d stalled=%d ok-bytes=%d failed-bytes=%d\n",
		ok+failed+l.lost, ok, failed, l.lost, l.stalled, l.okBytes, l.partial)
	kinds := map[string]bool{}
	for k := range l.ok {
		kinds[k] = true
	}
	for k := range l.failed {
		kinds[k] = true
	}
	fmt.Printf("soakload-kinds%s\n", pairs(kinds, func(k string) string { return fmt.Sprintf("%d/%d", l.ok[k], l.failed[k]) }))
	reasons := map[string]bool{}
	for k := range l.reasons {
		reasons[k] = true
	}
	fmt.Printf("soakload-failures%s\n", pairs(reasons, func(k string) string { return strconv.Itoa(l.reasons[k]) }))
	for _, k := range sortedKeys(reasons) {
		fmt.Printf("soakload-example %s: %s\n", k, l.examples[k])
	}
}

func sortedKeys(keys map[string]bool) []string {
	var sorted []string
	for k := range keys {
		sorted = append(sorted, k)
	}
	sort.Strings(sorted)
	return sorted
}

func pairs(keys map[string]bool, value func(string) string) string {
	var b strings.Builder
	for _, k := range sortedKeys(keys) {
		fmt.Fprintf(&b, " %s=%s", k, value(k))
	}
	return b.String()
}

type soakTransfer struct {
	id      int64
	mode    string // "connect" or "absolute"
	dir     string // "down" or "up"
	size    int64
	chunked bool  // uploads: chunked request body instead of Content-Length
	moved   int64 // bytes of the body that went through
	last    bool  // the answer said the connection ends after it
}

func (t *soakTransfer) String() string {
	return fmt.Sprintf("id=%d mode=%s dir=%s size=%d chunked=%t", t.id, t.mode, t.dir, t.size, t.chunked)
}

// soakFailure is a failure the transfer's client sees.
type soakFailure struct {
	phase string
	err   error
}

func (f *soakFailure) Error() string { return f.phase + ": " + f.err.Error() }

// soakLoss is a transfer that completed by its framing with the wrong bytes.
type soakLoss struct{ detail string }

func (e *soakLoss) Error() string { return e.detail }

// connection runs one to three transfers over one connection to the ingress.
func (l *soakLoad) connection(rng *rand.Rand) {
	mode := "absolute"
	if rng.Intn(2) == 0 {
		mode = "connect"
	}
	failed := true
	defer func() {
		if failed { // the bridge may be away for seconds: do not count the same outage thousands of times
			time.Sleep(time.Duration(100+rng.Intn(200)) * time.Millisecond)
		}
	}()
	raw, err := net.DialTimeout("tcp", l.ingress, 10*time.Second)
	if err != nil {
		l.record(&soakTransfer{id: atomic.AddInt64(&l.nextID, 1), mode: mode, dir: "none"}, &soakFailure{"dial", err})
		return
	}
	conn := &idleConn{Conn: raw, idle: l.idle}
	defer conn.Close()
	br := bufio.NewReaderSize(conn, 64<<10)
	bw := bufio.NewWriterSize(conn, 64<<10)
	if mode == "connect" {
		if err := l.connect(br, bw); err != nil {
			l.record(&soakTransfer{id: atomic.AddInt64(&l.nextID, 1), mode: mode, dir: "none"}, err)
			return
		}
	}
	for i, n := 0, 1+rng.Intn(3); i < n && (i == 0 || time.Now().Before(l.end)); i++ {
		t := &soakTransfer{id: atomic.AddInt64(&l.nextID, 1), mode: mode, dir: "down",
			size: int64(math.Exp(rng.Float64() * math.Log(float64(l.maxSize))))}
		if rng.Intn(2) == 0 {
			t.dir = "up"
			t.chunked = rng.Intn(2) == 0
		}
		l.begin()
		var err error
		if t.dir == "down" {
			err = l.download(br, bw, t)
		} else {
			err = l.upload(br, bw, t, rng.Intn(len(l.uploadData)))
		}
		l.record(t, err)
		if err != nil {
			return
		}
		if t.last {
			break
		}
	}
	failed = false
}

func (l *soakLoad) begin() {
	l.mu.Lock()
	l.inFlight++
	l.mu.Unlock()
}

func (l *soakLoad) record(t *soakTransfer, err error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	if t.dir != "none" {
		l.inFlight--
	}
	key := t.mode + "-" + t.dir
	var loss *soakLoss
	var failure *soakFailure
	switch {
	case err == nil:
		l.ok[key]++
		l.okBytes += t.size
	case errors.As(err, &loss):
		l.lost++
		fmt.Printf("LOSS %s at %s: %s\n", t, time.Now().Format("15:04:05.000"), loss.detail)
	case errors.As(err, &failure):
		l.failed[key]++
		l.partial += t.moved
		kind := failureKind(failure.err)
		if kind == "stalled" {
			l.stalled++
			fmt.Printf("STALLED %s after %d bytes in %s: %v\n", t, t.moved, failure.phase, failure.err)
		}
		l.reasons[failure.phase+":"+kind]++
		if l.examples[failure.phase+":"+kind] == "" {
			l.examples[failure.phase+":"+kind] = failure.err.Error()
		}
	default:
		l.failed[key]++
		l.reasons["other:"+err.Error()]++
	}
}

func failureKind(err error) string {
	var ne net.Error
	text := err.Error() // some wrappers in net/http do not unwrap
	switch {
	case errors.Is(err, syscall.ECONNRESET) || strings.Contains(text, "connection reset by peer"):
		return "reset"
	case errors.Is(err, syscall.EPIPE) || strings.Contains(text, "broken pipe"):
		return "broken-pipe"
	case errors.Is(err, syscall.ECONNREFUSED):
		return "refused"
	case errors.Is(err, io.ErrUnexpectedEOF):
		return "short"
	case errors.Is(err, io.EOF):
		return "closed"
	case errors.As(err, &ne) && ne.Timeout():
		return "stalled"
	case strings.HasPrefix(text, "status "):
		return strings.ReplaceAll(text, " ", "-")
	}
	return "other"
}

func (l *soakLoad) connect(br *bufio.Reader, bw *bufio.Writer) error {
	req := &http.Request{Method: http.MethodConnect, URL: &neturl.URL{Host: l.app}, Host: l.app, Header: http.Header{}}
	if err := req.Write(bw); err != nil {
		return &soakFailure{"connect", err}
	}
	if err := bw.Flush(); err != nil {
		return &soakFailure{"connect", err}
	}
	resp, err := http.ReadResponse(br, req)
	if err != nil {
		return &soakFailure{"connect", err}
	}
	if resp.StatusCode != http.StatusOK {
		return &soakFailure{"connect", fmt.Errorf("status %d", resp.StatusCode)}
	}
	return nil
}

// send writes the request: absolute-form to the proxy, origin-form inside a tunnel.
func (l *soakLoad) send(bw *bufio.Writer, req *http.Request, mode string) error {
	var err error
	if mode == "absolute" {
		err = req.WriteProxy(bw)
	} else {
		err = req.Write(bw)
	}
	if err == nil {
		err = bw.Flush()
	}
	return err
}

// response reads the answer's head and insists on a framed body: without a length or chunking,
// a cut body could not be told from a whole one.
func response(br *bufio.Reader, req *http.Request) (*http.Response, error) {
	resp, err := http.ReadResponse(br, req)
	if err != nil {
		return nil, &soakFailure{"response", err}
	}
	if resp.StatusCode != http.StatusOK {
		resp.Body.Close()
		return nil, &soakFailure{"response", fmt.Errorf("status %d", resp.StatusCode)}
	}
	chunked := len(resp.TransferEncoding) > 0 && resp.TransferEncoding[0] == "chunked"
	if resp.ContentLength < 0 && !chunked {
		resp.Body.Close()
		return nil, &soakFailure{"response", errors.New("body framed by the connection's end only")}
	}
	return resp, nil
}

func (l *soakLoad) download(br *bufio.Reader, bw *bufio.Writer, t *soakTransfer) error {
	req, _ := http.NewRequest(http.MethodGet, fmt.Sprintf("http://%s/bytes?n=%d", l.app, t.size), nil)
	if err := l.send(bw, req, t.mode); err != nil {
		return &soakFailure{"request", err}
	}
	resp, err := response(br, req)
	if err != nil {
		return err
	}
	t.last = resp.Close
	got := sha256.New()
	n, err := io.Copy(got, resp.Body)
	t.moved = n
	if err != nil {
		return &soakFailure{"body", err}
	}
	want := patternHash(t.size)
	if n != t.size || !bytes.Equal(got.Sum(nil), want) {
		return &soakLoss{fmt.Sprintf("complete body of %d bytes (Content-Length %d), sha256 %x, want %d bytes, sha256 %x",
			n, resp.ContentLength, got.Sum(nil), t.size, want)}
	}
	return nil
}

// patternHash is the SHA-256 of the app's /bytes body of n bytes: byte i is i*7 mod 251.
func patternHash(n int64) []byte {
	h := sha256.New()
	for off := int64(0); off < n; {
		k := int64(len(soakPattern))
		if n-off < k {
			k = n - off
		}
		h.Write(soakPattern[:k])
		off += k
	}
	return h.Sum(nil)
}

// soakPattern is whole periods of the /bytes pattern.
var soakPattern = func() []byte {
	p := make([]byte, 251*1024)
	for i := range p {
		p[i] = byte(i * 7 % 251)
	}
	return p
}()

func (l *soakLoad) upload(br *bufio.Reader, bw *bufio.Writer, t *soakTransfer, from int) error {
	body := &uploadBody{data: l.uploadData, pos: from, left: t.size, sum: sha256.New()}
	req, _ := http.NewRequest(http.MethodPost, fmt.Sprintf("http://%s/sha256", l.app), body)
	req.ContentLength = t.size
	if t.chunked {
		req.ContentLength = -1
		req.TransferEncoding = []string{"chunked"}
	}
	err := l.send(bw, req, t.mode)
	t.moved = t.size - body.left
	if err != nil {
		return &soakFailure{"request", err}
	}
	resp, err := response(br, req)
	if err != nil {
		return err
	}
	t.last = resp.Close
	answer, err := io.ReadAll(resp.Body)
	if err != nil {
		return &soakFailure{"body", err}
	}
	want := fmt.Sprintf("%d %x", t.size, body.sum.Sum(nil))
	if string(answer) != want {
		return &soakLoss{fmt.Sprintf("the app got %q, sent %q", answer, want)}
	}
	return nil
}

// uploadBody gives left bytes of data from pos on, wrapping around, and hashes what it gives.
type uploadBody struct {
	data []byte
	pos  int
	left int64
	sum  hash.Hash
}

func (b *uploadBody) Read(p []byte) (int, error) {
	if b.left == 0 {
		return 0, io.EOF
	}
	n := len(b.data) - b.pos
	if int64(n) > b.left {
		n = int(b.left)
	}
	n = copy(p, b.data[b.pos:b.pos+n])
	b.sum.Write(p[:n])
	b.pos = (b.pos + n) % len(b.data)
	b.left -= int64(n)
	return n, nil
}

// idleConn fails a read or write that makes no progress for idle.
type idleConn struct {
	net.Conn
	idle time.Duration
}

func (c *idleConn) Read(p []byte) (int, error) {
	c.Conn.SetReadDeadline(time.Now().Add(c.idle))
	return c.Conn.Read(p)
}

func (c *idleConn) Write(p []byte) (int, error) {
	c.Conn.SetWriteDeadline(time.Now().Add(c.idle))
	return c.Conn.Write(p)
}

// totals counts the finished transfers; l.mu is held.
func (l *soakLoad) totals() (ok, failed int) {
	for _, n := range l.ok {
		ok += n
	}
	for _, n := range l.failed {
		failed += n
	}
	return ok, failed
}
