package main

// standin goproxy is a forward proxy built on Go's net/http; standin proxydiff sends the same
// request sequences through it and through ours, to a recording upstream that can misbehave,
// and compares what the upstream received and what the client got back. Go's server and
// transport are the reference: where the two proxies part, either the difference is listed in
// allowedDiffs with its reason or it is ours to fix.

import (
	"bufio"
	"bytes"
	"compress/gzip"
	"crypto/sha256"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/http/httptrace"
	"net/http/httputil"
	"net/textproto"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"
)

// ---- The Go proxy

// newGoProxy is a forward proxy as a net/http handler: ReverseProxy does the forwarding (hop-by-hop
// headers, trailers, upgrades), with the transport's defaults, compression included.
func newGoProxy() http.Handler {
	tr := http.DefaultTransport.(*http.Transport).Clone()
	tr.Proxy = nil // the upstreams are on loopback; never go through the environment's proxy
	rp := &httputil.ReverseProxy{
		Director: func(r *http.Request) {
			r.Header["X-Forwarded-For"] = nil // nil: add none
			if _, ok := r.Header["User-Agent"]; !ok {
				r.Header.Set("User-Agent", "") // keeps the transport from adding its own
			}
		},
		Transport:     tr,
		FlushInterval: -1,
		ErrorLog:      log.New(io.Discard, "", 0),
	}
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		switch {
		case r.Method == http.MethodConnect:
			goTunnel(w, r)
		case !r.URL.IsAbs():
			w.WriteHeader(http.StatusInternalServerError)
			io.WriteString(w, "This is a proxy server. Does not respond to non-proxy requests.\n")
		default:
			// Pass informational answers on as they arrive, as ReverseProxy does from Go 1.20.
			// Not 100: the server sends its own once the transport starts reading the body.
			trace := &httptrace.ClientTrace{Got1xxResponse: func(code int, h textproto.MIMEHeader) error {
				if code == http.StatusContinue {
					return nil
				}
				dst := w.Header()
				for k, v := range h {
					dst[k] = v
				}
				w.WriteHeader(code)
				for k := range dst {
					delete(dst, k)
				}
				return nil
			}}
			out := r.WithContext(httptrace.WithClientTrace(r.Context(), trace))
			if r.ContentLength != 0 {
				// ReverseProxy closes the body before returning, and that Close waits for the rest
				// of the upload: a final answer given without 100 Continue would then wait for a
				// body the client was told not to send. The server closes it after the answer.
				out.Body = io.NopCloser(r.Body)
			}
			rp.ServeHTTP(w, out)
		}
	})
}

func goTunnel(w http.ResponseWriter, r *http.Request) {
	up, err := net.DialTimeout("tcp", r.Host, 10*time.Second)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadGateway)
		return
	}
	cl, brw, err := w.(http.Hijacker).Hijack()
	if err != nil {
		up.Close()
		return
	}
	io.WriteString(cl, "HTTP/1.1 200 Connection established\r\n\r\n")
	done := make(chan struct{}, 2)
	pipe := func(dst net.Conn, src io.Reader) {
		io.Copy(dst, src)
		if tc, ok := dst.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		done <- struct{}{}
	}
	go pipe(up, brw) // brw first: it holds whatever the client sent right behind its request
	go pipe(cl, up)
	<-done
	<-done
	cl.Close()
	up.Close()
}

func serveGoProxy(ln net.Listener) error {
	srv := &http.Server{Handler: newGoProxy(), ErrorLog: log.New(io.Discard, "", 0)}
	return srv.Serve(ln)
}

func runGoProxy(args []string) error {
	ln, err := listenFromArgs("goproxy", args)
	if err != nil {
		return err
	}
	return serveGoProxy(ln)
}

// ---- What a run saw

// observations are what one run of a case saw, as ordered key/value pairs so that the two runs
// compare key by key; raw bytes are kept for showing, not compared.
type observations struct {
	keys      []string
	vals      map[string]string
	rawUp     [][]byte
	rawClient []byte
}

func newObservations() *observations { return &observations{vals: map[string]string{}} }

func (o *observations) set(k, v string) {
	if _, ok := o.vals[k]; !ok {
		o.keys = append(o.keys, k)
	}
	o.vals[k] = v
}

func (o *observations) get(k string) string {
	if v, ok := o.vals[k]; ok {
		return v
	}
	return "(absent)"
}

// fmtBody shows short bodies as they are and long ones by size and digest.
func fmtBody(b []byte) string {
	if len(b) <= 64 {
		return strconv.Quote(string(b))
	}
	sum := sha256.Sum256(b)
	return fmt.Sprintf("%d bytes sha256:%x", len(b), sum[:6])
}

func readLine(br *bufio.Reader) (string, error) {
	line, err := br.ReadString('\n')
	if err != nil {
		if err == io.EOF && line != "" {
			err = io.ErrUnexpectedEOF
		}
		return line, err
	}
	return strings.TrimSuffix(strings.TrimSuffix(line, "\n"), "\r"), nil
}

// readChunked decodes a chunked body into *body, extensions dropped, and returns its trailers.
func readChunked(br *bufio.Reader, body *[]byte) ([]string, error) {
	for {
		line, err := readLine(br)
		if err != nil {
			return nil, err
		}
		if i := strings.IndexByte(line, ';'); i >= 0 {
			line = line[:i]
		}
		n, err := strconv.ParseInt(strings.TrimSpace(line), 16, 32)
		if err != nil || n < 0 {
			return nil, fmt.Errorf("bad chunk size %q", line)
		}
		if n == 0 {
			break
		}
		buf := make([]byte, n)
		k, err := io.ReadFull(br, buf)
		*body = append(*body, buf[:k]...)
		if err != nil {
			return nil, err
		}
		if l, err := readLine(br); err != nil || l != "" {
			return nil, fmt.Errorf("chunk not followed by CRLF")
		}
	}
	var trailer []string
	for {
		line, err := readLine(br)
		if err != nil || line == "" {
			sort.Strings(trailer)
			return trailer, err
		}
		trailer = append(trailer, canonLine(line))
	}
}

func canonLine(line string) string {
	name, value, _ := strings.Cut(line, ":")
	return textproto.CanonicalMIMEHeaderKey(strings.TrimSpace(name)) + ": " + strings.TrimSpace(value)
}

func errWord(err error) string {
	var ne net.Error
	switch {
	case err == nil:
		return "ok"
	case errors.Is(err, io.EOF), errors.Is(err, io.ErrUnexpectedEOF):
		return "closed"
	case errors.As(err, &ne) && ne.Timeout():
		return "timeout"
	case errors.Is(err, syscall.ECONNRESET), errors.Is(err, syscall.EPIPE):
		return "reset"
	}
	return err.Error()
}

// ---- The recording upstream

// recUpstream is a raw TCP server: each accepted connection runs the case's script, and all it
// reads is recorded, both as bytes and as the requests the script parsed.
type recUpstream struct {
	ln     net.Listener
	addr   string
	script func(*upConn)
	wg     sync.WaitGroup
	mu     sync.Mutex
	conns  []*upConn
	reqs   []*upReq
	notes  map[string]string
}

type upConn struct {
	net.Conn
	up         *recUpstream
	br         *bufio.Reader
	raw        []byte // guarded by up.mu, as is peerClosed
	peerClosed bool
}

type upReq struct {
	method, line string
	header       []string // canonical "Name: value", in arrival order
	body         []byte
	framing      string // "" until the script reads the body
	trailer      []string
	bodyErr      error
}

func (r *upReq) get(name string) string {
	for _, h := range r.header {
		if n, v, _ := strings.Cut(h, ": "); n == name {
			return v
		}
	}
	return ""
}

func startUpstream(script func(*upConn)) (*recUpstream, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, err
	}
	u := &recUpstream{ln: ln, addr: ln.Addr().String(), script: script, notes: map[string]string{}}
	if script == nil { // a port that refuses connections
		ln.Close()
		return u, nil
	}
	u.wg.Add(1)
	go func() {
		defer u.wg.Done()
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			uc := &upConn{Conn: c, up: u}
			uc.br = bufio.NewReader(upRecorder{uc})
			u.mu.Lock()
			u.conns = append(u.conns, uc)
			u.mu.Unlock()
			u.wg.Add(1)
			go func() {
				defer u.wg.Done()
				script(uc)
				uc.Close()
			}()
		}
	}()
	return u, nil
}

type upRecorder struct{ c *upConn }

func (r upRecorder) Read(p []byte) (int, error) {
	n, err := r.c.Conn.Read(p)
	r.c.up.mu.Lock()
	r.c.raw = append(r.c.raw, p[:n]...)
	if errWord(err) == "closed" || errWord(err) == "reset" {
		r.c.peerClosed = true
	}
	r.c.up.mu.Unlock()
	return n, err
}

func (u *recUpstream) note(k, v string) {
	u.mu.Lock()
	u.notes[k] = v
	u.mu.Unlock()
}

// allClosedByPeer reports whether every connection the upstream accepted was closed by the proxy.
func (u *recUpstream) allClosedByPeer() bool {
	u.mu.Lock()
	defer u.mu.Unlock()
	for _, c := range u.conns {
		if !c.peerClosed {
			return false
		}
	}
	return len(u.conns) > 0
}

func (u *recUpstream) stop() {
	u.ln.Close()
	u.mu.Lock()
	for _, c := range u.conns {
		c.Close()
	}
	u.mu.Unlock()
	u.wg.Wait()
}

// ignoredUpHeaders legitimately differ between proxies and say nothing about forwarding.
var ignoredUpHeaders = map[string]bool{"X-Forwarded-For": true, "Via": true, "Forwarded": true}

func (u *recUpstream) record(o *observations) {
	unaddr := func(s string) string { return strings.ReplaceAll(s, u.addr, "UP") }
	o.set("up.requests", strconv.Itoa(len(u.reqs)))
	for i, r := range u.reqs {
		k := fmt.Sprintf("up[%d].", i)
		o.set(k+"line", unaddr(r.line))
		hs := map[string][]string{}
		for _, h := range r.header {
			n, v, _ := strings.Cut(h, ": ")
			if n != "Content-Length" && n != "Transfer-Encoding" && !ignoredUpHeaders[n] {
				hs[n] = append(hs[n], unaddr(v))
			}
		}
		names := make([]string, 0, len(hs))
		for n := range hs {
			names = append(names, n)
		}
		sort.Strings(names)
		for _, n := range names {
			o.set(k+"h."+n, strings.Join(hs[n], " | "))
		}
		switch {
		case r.framing == "":
			o.set(k+"body", "unread")
		case r.bodyErr != nil:
			// How much of a cut body got through depends on buffering, and when the proxy gives up
			// on it on timing; that it was cut is what counts.
			o.set(k+"body", r.framing+" incomplete")
		case r.framing == "none":
			o.set(k+"body", "none")
		default:
			o.set(k+"body", r.framing+" "+fmtBody(r.body))
		}
		if len(r.trailer) > 0 {
			o.set(k+"trailer", strings.Join(r.trailer, " | "))
		}
	}
	names := make([]string, 0, len(u.notes))
	for n := range u.notes {
		names = append(names, n)
	}
	sort.Strings(names)
	for _, n := range names {
		o.set("up."+n, u.notes[n])
	}
	for _, c := range u.conns {
		o.rawUp = append(o.rawUp, c.raw)
	}
}

// readRequest reads a request head; the script decides whether and when to read the body.
func (c *upConn) readRequest() (*upReq, error) {
	line, err := readLine(c.br)
	if err != nil {
		return nil, err
	}
	r := &upReq{line: line}
	r.method, _, _ = strings.Cut(line, " ")
	c.up.mu.Lock()
	c.up.reqs = append(c.up.reqs, r)
	c.up.mu.Unlock()
	for {
		h, err := readLine(c.br)
		if err != nil {
			r.framing, r.bodyErr = "head", err
			return nil, err
		}
		if h == "" {
			return r, nil
		}
		r.header = append(r.header, canonLine(h))
	}
}

func (c *upConn) readBody(r *upReq) error {
	te, cl := r.get("Transfer-Encoding"), r.get("Content-Length")
	switch {
	case te != "":
		r.framing = "chunked"
		r.trailer, r.bodyErr = readChunked(c.br, &r.body)
	case cl != "":
		r.framing = "length"
		n, err := strconv.Atoi(cl)
		if err != nil {
			r.bodyErr = err
			break
		}
		r.body = make([]byte, n)
		var k int
		k, r.bodyErr = io.ReadFull(c.br, r.body)
		r.body = r.body[:k]
	default:
		r.framing = "none"
	}
	return r.bodyErr
}

func (c *upConn) send(s string) { io.WriteString(c.Conn, s) }

// serveHTTP answers each request with h until h says to stop; h reads the body when it wants to.
func serveHTTP(h func(c *upConn, r *upReq) (keep bool)) func(*upConn) {
	return func(c *upConn) {
		for {
			r, err := c.readRequest()
			if err != nil || !h(c, r) {
				return
			}
		}
	}
}

const headLength = 1234 // what the upstream announces for HEAD

// echo answers what it received; HEAD gets only the head of a longer answer.
var echo = serveHTTP(echoReply)

func echoReply(c *upConn, r *upReq) bool {
	if c.readBody(r) != nil {
		return false
	}
	if r.method == "HEAD" {
		c.send(fmt.Sprintf("HTTP/1.1 200 OK\r\nX-Upstream: yes\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n", headLength))
		return true
	}
	c.send(lengthResp("200 OK", "", fmt.Sprintf("%s: got %d bytes\n", strings.ReplaceAll(r.line, c.up.addr, "UP"), len(r.body))))
	return true
}

// answer reads each request and answers with resp, keeping the connection.
func answer(resp string) func(*upConn) {
	return serveHTTP(func(c *upConn, r *upReq) bool {
		if c.readBody(r) != nil {
			return false
		}
		c.send(resp)
		return true
	})
}

// answerUnread answers without reading the body, and closes.
func answerUnread(resp string) func(*upConn) {
	return serveHTTP(func(c *upConn, r *upReq) bool {
		c.send(resp)
		return false
	})
}

// answerOnce answers the first request with resp and then closes, unannounced.
func answerOnce(resp string) func(*upConn) {
	return serveHTTP(func(c *upConn, r *upReq) bool {
		c.readBody(r)
		c.send(resp)
		return false
	})
}

func lengthResp(status, hdrs, body string) string {
	return fmt.Sprintf("HTTP/1.1 %s\r\nX-Upstream: yes\r\nContent-Type: text/plain\r\n%sContent-Length: %d\r\n\r\n%s", status, hdrs, len(body), body)
}

func chunked(chunks ...string) string {
	var b strings.Builder
	for _, c := range chunks {
		fmt.Fprintf(&b, "%x\r\n%s\r\n", len(c), c)
	}
	return b.String() + "0\r\n\r\n"
}

func chunkedResp(status, hdrs string, chunks ...string) string {
	return "HTTP/1.1 " + status + "\r\nX-Upstream: yes\r\nContent-Type: text/plain\r\n" + hdrs + "Transfer-Encoding: chunked\r\n\r\n" + chunked(chunks...)
}

// cut drops the last n bytes of a response, for upstreams that die mid-body.
func cut(s string, n int) string { return s[:len(s)-n] }

func split(s string, n int) []string {
	var parts []string
	for len(s) > n {
		parts = append(parts, s[:n])
		s = s[n:]
	}
	return append(parts, s)
}

// manyFields is n header lines "name-i: value-i".
func manyFields(name string, n int) []string {
	lines := make([]string, n)
	for i := range lines {
		lines[i] = fmt.Sprintf("%s-%d: value-%d", name, i, i)
	}
	return lines
}

// filler is n bytes that show reordering or loss anywhere.
func filler(n int) string {
	b := make([]byte, n)
	for i := range b {
		b[i] = 'a' + byte((i+i/251)%26)
	}
	return string(b)
}

func gz(s string) string {
	var b bytes.Buffer
	w := gzip.NewWriter(&b)
	io.WriteString(w, s)
	w.Close()
	return b.String()
}

var (
	mib      = filler(1 << 20)
	ping     = "ping\n" + filler(64<<10)
	pong     = "pong\n" + filler(48<<10)
	gzText   = strings.Repeat("compressible text ", 100)
	afterGet = rq("GET", "/after", "")
)

// tunnelEcho plays the far end of a tunnel: takes ping, gives pong, then waits for the close.
func tunnelEcho(c *upConn) {
	c.SetReadDeadline(time.Now().Add(diffReadTimeout))
	got := make([]byte, len(ping))
	n, _ := io.ReadFull(c.br, got)
	c.up.note("tunnel-got", fmtBody(got[:n]))
	c.send(pong)
	rest, _ := io.ReadAll(c.br)
	if len(rest) > 0 {
		c.up.note("tunnel-extra", fmtBody(rest))
	}
}

// ---- The client

const diffReadTimeout = 2 * time.Second

type diffClient struct {
	up      *recUpstream
	o       *observations
	conn    net.Conn
	br      *bufio.Reader
	timeout time.Duration
	n       int    // responses read
	dead    string // why the connection is gone
}

type clientRecorder struct{ c *diffClient }

func (r clientRecorder) Read(p []byte) (int, error) {
	r.c.conn.SetReadDeadline(time.Now().Add(r.c.timeout))
	n, err := r.c.conn.Read(p)
	r.c.o.rawClient = append(r.c.o.rawClient, p[:n]...)
	return n, err
}

func (c *diffClient) fill(s string) string { return strings.ReplaceAll(s, "{up}", c.up.addr) }

func (c *diffClient) send(s string) {
	c.conn.SetWriteDeadline(time.Now().Add(diffReadTimeout))
	c.conn.Write([]byte(c.fill(s)))
}

// sendAsync writes while the client reads, for requests the proxy may refuse half-way.
func (c *diffClient) sendAsync(s string) {
	s = c.fill(s)
	go func() {
		c.conn.SetWriteDeadline(time.Now().Add(diffReadTimeout))
		c.conn.Write([]byte(s))
	}()
}

func (c *diffClient) close() {
	c.conn.Close()
	c.dead = "closed by client"
}

func (c *diffClient) sleep(d time.Duration) { time.Sleep(d) }

func (c *diffClient) roundTrip(req string) {
	c.send(req)
	c.readResponse(strings.Fields(req)[0], nil)
}

// expectUpload sends a head with Expect: 100-continue and the body once a 100 arrives, or
// after a second without one, as curl does; after a final answer it sends no body.
func (c *diffClient) expectUpload(path, body string) {
	c.send(rq("POST", path, "", "Expect: 100-continue", fmt.Sprintf("Content-Length: %d", len(body))))
	c.readResponse("POST", func() { c.send(body) })
}

// readResponse reads one response and what came before it; continueWith, if set, is called
// when a 100 arrives or none did within a second.
func (c *diffClient) readResponse(method string, continueWith func()) {
	k := fmt.Sprintf("client[%d].", c.n)
	c.n++
	if c.dead != "" {
		c.o.set(k+"status", c.dead)
		return
	}
	var codes []string
	var hdr textproto.MIMEHeader
	code := 0
	for {
		if continueWith != nil && len(codes) == 0 {
			c.timeout = time.Second
			_, err := c.br.Peek(1)
			c.timeout = diffReadTimeout
			if errWord(err) == "timeout" {
				codes = append(codes, "(no 100 in 1s)")
				continueWith()
				continueWith = nil
			}
		}
		line, err := readLine(c.br)
		if err == nil {
			hdr, err = textproto.NewReader(c.br).ReadMIMEHeader()
		}
		if err != nil {
			c.o.set(k+"status", strings.TrimSpace(strings.Join(codes, " ")+" "+errWord(err)))
			if errWord(err) != "timeout" {
				c.dead = "closed"
			}
			return
		}
		f := strings.Fields(line)
		if len(f) < 2 {
			c.o.set(k+"status", strings.TrimSpace(strings.Join(codes, " ")+" bad status line "+strconv.Quote(line)))
			c.dead = "confused"
			return
		}
		code, _ = strconv.Atoi(f[1])
		codes = append(codes, f[1])
		if code == 100 && continueWith != nil {
			continueWith()
			continueWith = nil
		}
		if code < 100 || code > 199 || code == 101 {
			break
		}
	}
	c.o.set(k+"status", strings.Join(codes, " "))
	fromUp := hdr.Get("X-Upstream") != ""
	if fromUp {
		c.o.set(k+"source", "upstream")
		names := make([]string, 0, len(hdr))
		for n := range hdr {
			switch n {
			case "Date", "Content-Length", "Transfer-Encoding", "Connection":
			default:
				names = append(names, n)
			}
		}
		sort.Strings(names)
		for _, n := range names {
			c.o.set(k+"h."+n, strings.Join(hdr[n], " | "))
		}
	} else {
		c.o.set(k+"source", "proxy")
	}
	var body []byte
	var err error
	framing := "close"
	te, cl := hdr.Get("Transfer-Encoding"), hdr.Get("Content-Length")
	switch {
	case method == "HEAD" || code == 204 || code == 304 || code == 101 || (method == "CONNECT" && code/100 == 2):
		framing = "none"
		if cl != "" {
			framing = "none, Content-Length " + cl
		}
	case te != "":
		framing = "chunked"
		var trailer []string
		trailer, err = readChunked(c.br, &body)
		if len(trailer) > 0 {
			c.o.set(k+"trailer", strings.Join(trailer, " | "))
		}
	case cl != "":
		framing = "length"
		n, _ := strconv.Atoi(cl)
		body = make([]byte, n)
		n, err = io.ReadFull(c.br, body)
		body = body[:n]
	default:
		body, err = io.ReadAll(c.br)
		c.dead = "closed"
	}
	c.o.set(k+"framing", framing)
	if strings.HasPrefix(framing, "none") {
		return
	}
	if err != nil {
		c.o.set(k+"body", fmt.Sprintf("%s incomplete (%s)", fmtBody(body), errWord(err)))
		if errWord(err) != "timeout" {
			c.dead = "closed"
		}
	} else {
		c.o.set(k+"body", fmtBody(body))
	}
}

// finish tells whether the proxy kept the connection: closed, open, or sending what nobody asked for.
func (c *diffClient) finish() {
	if c.dead == "closed by client" {
		return
	}
	state := "closed"
	if c.dead == "" {
		c.timeout = 250 * time.Millisecond
		_, err := c.br.Peek(1)
		switch {
		case err == nil:
			extra := make([]byte, c.br.Buffered())
			c.br.Read(extra)
			state = "sent unasked bytes " + fmtBody(extra)
		case errWord(err) == "timeout":
			state = "open"
		}
	}
	c.o.set("client.end", state)
	c.conn.Close()
}

// upstreamClosed waits for the proxy to close its upstream connections after the client left.
func (c *diffClient) upstreamClosed(within time.Duration) {
	deadline := time.Now().Add(within)
	for !c.up.allClosedByPeer() && time.Now().Before(deadline) {
		time.Sleep(20 * time.Millisecond)
	}
	if c.up.allClosedByPeer() {
		c.o.set("up.closed-by-proxy", "yes")
	} else {
		c.o.set("up.closed-by-proxy", fmt.Sprintf("no, still open %v after", within))
	}
}

// tunnel sends ping through an established tunnel and reads pong back.
func (c *diffClient) tunnel(sendPing bool) {
	if sendPing {
		c.send(ping)
	}
	got := make([]byte, len(pong))
	n, err := io.ReadFull(c.br, got)
	v := fmtBody(got[:n])
	if err != nil {
		v += " incomplete (" + errWord(err) + ")"
	}
	c.o.set("client.tunnel-got", v)
}

// rq builds a request in absolute form for the upstream; a body gets a Content-Length unless
// the header lines frame it already.
func rq(method, path, body string, lines ...string) string {
	var b strings.Builder
	fmt.Fprintf(&b, "%s http://{up}%s HTTP/1.1\r\nHost: {up}\r\n", method, path)
	framed := false
	for _, l := range lines {
		b.WriteString(l + "\r\n")
		lower := strings.ToLower(l)
		framed = framed || strings.HasPrefix(lower, "content-length:") || strings.HasPrefix(lower, "transfer-encoding:")
	}
	if body != "" && !framed {
		fmt.Fprintf(&b, "Content-Length: %d\r\n", len(body))
	}
	return b.String() + "\r\n" + body
}

func exchange(reqs ...string) func(*diffClient) {
	return func(c *diffClient) {
		for _, r := range reqs {
			c.roundTrip(r)
		}
	}
}

func pipeline(reqs ...string) func(*diffClient) {
	return func(c *diffClient) {
		c.send(strings.Join(reqs, ""))
		for _, r := range reqs {
			c.readResponse(strings.Fields(r)[0], nil)
		}
	}
}

// ---- Cases

type diffCase struct {
	name   string
	up     func(*upConn) // the upstream's side of each connection; nil: echo
	refuse bool          // the upstream's port refuses connections
	client func(*diffClient)
}

func proxyDiffCases() []diffCase {
	var cs []diffCase
	for _, m := range []string{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"} {
		name := strings.ToLower(m)
		cs = append(cs, diffCase{name: name, client: exchange(rq(m, "/m?q=1", ""), afterGet)})
		if m != "HEAD" {
			cs = append(cs, diffCase{name: name + "-with-body", client: exchange(rq(m, "/m", "small body"), afterGet)})
		}
	}
	malformed := func(name, req string) diffCase {
		return diffCase{name: "malformed-" + name, client: exchange(req, afterGet)}
	}
	// A bad chunk comes after the head has had time to go upstream, so that both proxies have
	// sent it: what must not happen is a request the upstream takes as complete.
	badChunk := func(name, size string) diffCase {
		return diffCase{name: "malformed-" + name, client: func(c *diffClient) {
			c.send(rq("POST", "/m", "", "Transfer-Encoding: chunked") + "5\r\nhello\r\n")
			c.sleep(100 * time.Millisecond)
			c.send(size + "\r\nhello\r\n0\r\n\r\n")
			c.readResponse("POST", nil)
			c.roundTrip(afterGet)
		}}
	}
	cs = append(cs, []diffCase{
		{name: "post-length-0", client: exchange(rq("POST", "/p", "", "Content-Length: 0"), afterGet)},
		{name: "post-1mib", client: exchange(rq("POST", "/p", mib), afterGet)},
		{name: "post-chunked-extensions-trailers", client: exchange(rq("POST", "/p",
			"5;ext=1\r\nhello\r\n6;name=\"v\"\r\n world\r\n0\r\nX-Sum: abc\r\n\r\n",
			"Transfer-Encoding: chunked", "Trailer: X-Sum"), afterGet)},
		{name: "put-chunked-1mib", client: exchange(rq("PUT", "/p", chunked(split(mib, 50000)...), "Transfer-Encoding: chunked"), afterGet)},
		{name: "keepalive-sequence", client: exchange(rq("GET", "/1", ""), rq("POST", "/2", "form=1"),
			rq("GET", "/3", ""), rq("HEAD", "/4", ""), rq("DELETE", "/5", ""), rq("PUT", "/6", mib), rq("GET", "/7", ""))},
		{name: "pipelined", client: pipeline(rq("GET", "/1", ""), rq("POST", "/2", "form=1"), rq("HEAD", "/3", ""), rq("GET", "/4", ""))},
		{name: "hop-by-hop-headers", up: answer(lengthResp("200 OK", "Connection: X-Resp-Hop\r\nX-Resp-Hop: 1\r\nKeep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\nX-End: kept\r\n", "hop")),
			client: exchange(rq("GET", "/hop", "", "Connection: keep-alive, X-Hop", "X-Hop: 1", "Keep-Alive: timeout=5",
				"Proxy-Connection: keep-alive", "Proxy-Authorization: Basic dTpw", "TE: trailers", "X-End: kept"))},
		{name: "absolute-without-path", client: exchange("GET http://{up} HTTP/1.1\r\nHost: {up}\r\n\r\n")},
		{name: "target-escapes", client: exchange(rq("GET", "/a%20b/%2F/c;p?x=%2F&y=a+b&&z", ""), rq("GET", "/%7Euser?", ""))},
		{name: "header-values", client: exchange(rq("GET", "/h", "", "X-Twice: one", "X-Twice: two", "X-Empty:", "X-Spaces:   padded   ", "X-Latin: caf\xe9"))},
		{name: "response-repeated-headers", up: answer(lengthResp("200 OK", "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2, c=3\r\nX-Empty:\r\n", "cookies")),
			client: exchange(afterGet, afterGet)},
		{name: "head-chunked-response", up: answer("HTTP/1.1 200 OK\r\nX-Upstream: yes\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"),
			client: exchange(rq("HEAD", "/", ""), rq("HEAD", "/", ""))},
		{name: "many-interim-responses", up: answer(strings.Repeat("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n", 5) + lengthResp("200 OK", "", "page")),
			client: exchange(afterGet, afterGet)},
		{name: "http10-client", client: exchange("GET http://{up}/old HTTP/1.0\r\n\r\n")},
		{name: "http10-client-keepalive", client: exchange("GET http://{up}/old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET http://{up}/old HTTP/1.0\r\n\r\n")},
		{name: "http10-client-gzip", up: answer(lengthResp("200 OK", "Content-Encoding: gzip\r\n", gz(gzText))),
			client: exchange("GET http://{up}/old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET http://{up}/old HTTP/1.0\r\n\r\n")},
		{name: "range-request", up: answer(lengthResp("206 Partial Content", "Content-Range: bytes 0-3/100\r\n", "abcd")),
			client: exchange(rq("GET", "/r", "", "Range: bytes=0-3"))},
		{name: "no-content-204", up: answer("HTTP/1.1 204 No Content\r\nX-Upstream: yes\r\n\r\n"), client: exchange(rq("GET", "/", ""), rq("DELETE", "/", ""))},
		// The Content-Length of a 304 is the representation's: no body follows.
		{name: "not-modified-304", up: answer("HTTP/1.1 304 Not Modified\r\nX-Upstream: yes\r\nETag: \"v1\"\r\nContent-Length: 100\r\n\r\n"),
			client: exchange(rq("GET", "/c", "", `If-None-Match: "v1"`), rq("GET", "/c", "", `If-None-Match: "v1"`))},
		{name: "too-many-interim-responses", up: answer(strings.Repeat("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n", 6) + lengthResp("200 OK", "", "page")),
			client: exchange(afterGet, afterGet)},
		{name: "unrequested-switch", up: answer("HTTP/1.1 101 Switching Protocols\r\nX-Upstream: yes\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n"),
			client: exchange(afterGet, afterGet)},
		{name: "early-hints-103", up: answer("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + lengthResp("200 OK", "", "page")),
			client: exchange(rq("GET", "/", ""), rq("GET", "/", ""))},
		{name: "expect-100-continue", up: serveHTTP(func(c *upConn, r *upReq) bool {
			if r.get("Expect") != "" {
				c.send("HTTP/1.1 100 Continue\r\n\r\n")
			}
			return echoReply(c, r)
		}), client: func(c *diffClient) { c.expectUpload("/u", "upload body"); c.roundTrip(afterGet) }},
		{name: "expect-417-unread", up: answerUnread(lengthResp("417 Expectation Failed", "Connection: close\r\n", "")),
			client: func(c *diffClient) { c.expectUpload("/u", "upload body") }},
		{name: "expect-200-unread", up: answerUnread(lengthResp("200 OK", "Connection: close\r\n", "not needed")),
			client: func(c *diffClient) { c.expectUpload("/u", "upload body") }},
		{name: "upstream-answers-before-body", up: answerUnread(lengthResp("413 Content Too Large", "Connection: close\r\n", "too large")),
			client: func(c *diffClient) {
				c.send(rq("PUT", "/big", "", fmt.Sprintf("Content-Length: %d", len(mib))))
				c.sleep(200 * time.Millisecond)
				c.sendAsync(mib)
				c.readResponse("PUT", nil)
			}},
		{name: "gzip-length", up: answer(lengthResp("200 OK", "Content-Encoding: gzip\r\n", gz(gzText))), client: exchange(afterGet, afterGet)},
		{name: "gzip-chunked", up: answer(chunkedResp("200 OK", "Content-Encoding: gzip\r\n", split(gz(gzText), 20)...)), client: exchange(afterGet, afterGet)},
		{name: "gzip-empty-member", up: answer(lengthResp("200 OK", "Content-Encoding: gzip\r\n", gz(""))), client: exchange(afterGet, afterGet)},
		{name: "gzip-no-bytes", up: answer(lengthResp("200 OK", "Content-Encoding: gzip\r\n", "")), client: exchange(afterGet, afterGet)},
		{name: "gzip-truncated", up: answer(lengthResp("200 OK", "Content-Encoding: gzip\r\n", gz(gzText)[:len(gz(gzText))/2])), client: exchange(afterGet, afterGet)},
		{name: "gzip-two-members", up: answer(lengthResp("200 OK", "Content-Encoding: gzip\r\n", gz("first member, ")+gz("second member"))), client: exchange(afterGet, afterGet)},
		{name: "gzip-asked-by-client", up: answer(lengthResp("200 OK", "Content-Encoding: gzip\r\n", gz(gzText))),
			client: exchange(rq("GET", "/", "", "Accept-Encoding: gzip"), afterGet)},
		{name: "response-chunked-trailers", up: answer(strings.TrimSuffix(chunkedResp("200 OK", "Trailer: X-Sum\r\n", "part1;", "part2"), "\r\n") + "X-Sum: abc\r\n\r\n"),
			client: exchange(afterGet, afterGet)},
		{name: "response-unannounced-trailers", up: answer(strings.TrimSuffix(chunkedResp("200 OK", "", "part1;", "part2"), "\r\n") + "X-Sum: abc\r\n\r\n"),
			client: exchange(afterGet, afterGet)},
		{name: "response-close-delimited", up: answerOnce("HTTP/1.1 200 OK\r\nX-Upstream: yes\r\nContent-Type: text/plain\r\n\r\nuntil the end"), client: exchange(afterGet, afterGet)},
		{name: "response-1mib", up: answer(lengthResp("200 OK", "", mib)), client: exchange(afterGet, afterGet)},
		{name: "upload-cut-length", client: func(c *diffClient) {
			c.send(rq("POST", "/u", "", "Content-Length: 100000") + filler(50000))
			c.sleep(200 * time.Millisecond)
			c.close()
			c.upstreamClosed(time.Second)
		}},
		{name: "upload-cut-chunked", client: func(c *diffClient) {
			c.send(rq("POST", "/u", "", "Transfer-Encoding: chunked") + "5\r\nhello\r\n5\r\nworld\r\n")
			c.sleep(200 * time.Millisecond)
			c.close()
			c.upstreamClosed(time.Second)
		}},
		{name: "client-leaves-silent-upstream", up: silentUpstream, client: func(c *diffClient) {
			c.send(rq("GET", "/slow", ""))
			c.sleep(300 * time.Millisecond)
			c.close()
			c.upstreamClosed(time.Second)
		}},
		{name: "silent-upstream", up: silentUpstream, client: exchange(rq("GET", "/slow", ""))},
		{name: "client-leaves-mid-response", up: func(c *upConn) {
			if _, err := c.readRequest(); err == nil {
				c.send(cut(lengthResp("200 OK", "", mib), 1<<19))
				io.Copy(io.Discard, c.br)
			}
		}, client: func(c *diffClient) {
			c.send(afterGet)
			c.sleep(300 * time.Millisecond)
			c.close()
			c.upstreamClosed(time.Second)
		}},
		{name: "upstream-closes-idle", up: func(c *upConn) {
			for {
				r, err := c.readRequest()
				if err != nil || !echoReply(c, r) {
					return
				}
				c.SetReadDeadline(time.Now().Add(300 * time.Millisecond))
			}
		}, client: func(c *diffClient) {
			c.roundTrip(afterGet)
			c.sleep(600 * time.Millisecond)
			c.roundTrip(afterGet)
			c.sleep(600 * time.Millisecond)
			c.roundTrip(rq("POST", "/p", "after idle"))
		}},
		{name: "upstream-closes-unannounced", up: answerOnce(lengthResp("200 OK", "", "once")), client: exchange(afterGet, afterGet, afterGet)},
		// A POST cannot be sent again, so it waits until the close has arrived; Go's transport, too,
		// answers 502 when it loses that race.
		{name: "upstream-closes-unannounced-post", up: answerOnce(lengthResp("200 OK", "", "once")), client: func(c *diffClient) {
			c.roundTrip(afterGet)
			c.sleep(100 * time.Millisecond)
			c.roundTrip(rq("POST", "/p", "first"))
			c.sleep(100 * time.Millisecond)
			c.roundTrip(rq("POST", "/p", "second"))
		}},
		{name: "upstream-says-close", up: answerOnce(lengthResp("200 OK", "Connection: close\r\n", "bye")), client: exchange(afterGet, afterGet)},
		{name: "client-says-close", client: exchange(rq("GET", "/", "", "Connection: close"), afterGet)},
		{name: "upstream-cuts-length-body", up: answerOnce(cut(lengthResp("200 OK", "", filler(100000)), 50000)), client: exchange(afterGet, afterGet)},
		{name: "upstream-cuts-chunked-body", up: answerOnce(cut(chunkedResp("200 OK", "", "part1;", "part2;", "part3"), 10)), client: exchange(afterGet, afterGet)},
		{name: "upstream-length-and-chunked", up: answer("HTTP/1.1 200 OK\r\nX-Upstream: yes\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hello")),
			client: exchange(afterGet, afterGet)},
		{name: "upstream-garbage", up: answerOnce("NOT HTTP AT ALL\r\n\r\n"), client: exchange(afterGet, afterGet)},
		{name: "upstream-refused", refuse: true, client: exchange(afterGet, afterGet)},
		{name: "origin-form", client: exchange("GET /m HTTP/1.1\r\nHost: {up}\r\n\r\n", afterGet)},
		malformed("request-line", "GET http://{up}/m\r\nHost: {up}\r\n\r\n"),
		malformed("header-without-colon", "GET http://{up}/m HTTP/1.1\r\nHost: {up}\r\nNoColonHere\r\n\r\n"),
		malformed("length-and-chunked", rq("POST", "/m", "", "Content-Length: 5", "Transfer-Encoding: chunked")+chunked("hello")),
		malformed("two-lengths", rq("POST", "/m", "", "Content-Length: 5", "Content-Length: 6")+"hello!"),
		malformed("chunked-identity", rq("POST", "/m", "", "Transfer-Encoding: chunked, identity")+chunked("hello")),
		malformed("obs-fold", rq("GET", "/m", "", "X-Folded: first", " second")),
		malformed("space-before-colon", rq("GET", "/m", "", "X-Spaced : v")),
		malformed("length-list", rq("POST", "/m", "", "Content-Length: 5, 5")+"hello"),
		malformed("length-sign", rq("POST", "/m", "", "Content-Length: +5")+"hello"),
		badChunk("chunk-size-not-hex", "zz"),
		badChunk("chunk-size-overflow", "10000000000000005"),
		// Field sizes past 64 KiB, long targets and many fields, both ways: within the head
		// limits (1 MiB of request head, 10 MiB of response head) they are forwarded as they are.
		{name: "large-request-field", client: exchange(rq("GET", "/big", "", "Cookie: "+filler(70<<10)), afterGet)},
		{name: "large-request-field-name", client: exchange(rq("GET", "/big", "", "X-"+strings.Repeat("n", 70<<10)+": v"), afterGet)},
		{name: "long-target", client: exchange(rq("GET", "/"+strings.Repeat("p", 200<<10)+"?q="+strings.Repeat("q", 100<<10), ""), afterGet)},
		{name: "many-request-fields", client: exchange(rq("GET", "/many", "", manyFields("X-Field", 5000)...), afterGet)},
		{name: "large-response-field", up: answer(lengthResp("200 OK", "Set-Cookie: "+filler(70<<10)+"\r\nContent-Security-Policy: "+filler(100<<10)+"\r\n", "big")),
			client: exchange(afterGet, afterGet)},
		{name: "large-response-field-name", up: answer(lengthResp("200 OK", "X-"+strings.Repeat("n", 70<<10)+": v\r\n", "big")),
			client: exchange(afterGet, afterGet)},
		{name: "many-response-fields", up: answer(lengthResp("200 OK", strings.Join(manyFields("X-Field", 5000), "\r\n")+"\r\n", "many")),
			client: exchange(afterGet, afterGet)},
		{name: "response-head-over-1mib", up: answer(lengthResp("200 OK", strings.Repeat("Set-Cookie: "+filler(100<<10)+"\r\n", 20), "big")),
			client: exchange(afterGet, afterGet)},
		{name: "large-response-trailer", up: answer(strings.TrimSuffix(chunkedResp("200 OK", "Trailer: X-Sum\r\n", "part1;", "part2"), "\r\n") + "X-Sum: " + filler(70<<10) + "\r\n\r\n"),
			client: exchange(afterGet, afterGet)},
		{name: "malformed-huge-header", client: func(c *diffClient) {
			c.sendAsync(rq("GET", "/m", "", "X-Big: "+strings.Repeat("a", 1<<20+64<<10)))
			c.readResponse("GET", nil)
		}},
		{name: "connect", up: tunnelEcho, client: func(c *diffClient) {
			c.roundTrip("CONNECT {up} HTTP/1.1\r\nHost: {up}\r\n\r\n")
			c.tunnel(true)
			c.close()
			c.upstreamClosed(time.Second)
		}},
		{name: "connect-eager", up: tunnelEcho, client: func(c *diffClient) {
			c.send("CONNECT {up} HTTP/1.1\r\nHost: {up}\r\n\r\n" + ping)
			c.readResponse("CONNECT", nil)
			c.tunnel(false)
			c.close()
			c.upstreamClosed(time.Second)
		}},
		{name: "connect-refused", refuse: true, client: exchange("CONNECT {up} HTTP/1.1\r\nHost: {up}\r\n\r\n")},
		{name: "websocket-refused", client: exchange(rq("GET", "/ws", "", "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
			"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="), afterGet)},
		{name: "websocket-upgrade", up: func(c *upConn) {
			if _, err := c.readRequest(); err != nil {
				return
			}
			c.send("HTTP/1.1 101 Switching Protocols\r\nX-Upstream: yes\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
			tunnelEcho(c)
		}, client: func(c *diffClient) {
			c.roundTrip(rq("GET", "/ws", "", "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="))
			c.tunnel(true)
			c.close()
			c.upstreamClosed(time.Second)
		}},
	}...)
	return cs
}

// silentUpstream reads a request and never answers.
func silentUpstream(c *upConn) {
	if _, err := c.readRequest(); err == nil {
		io.Copy(io.Discard, c.br)
	}
}

// ---- Differences that are choices, not faults

type allowance struct {
	why   string
	match func(name, key string, ours, gos *observations) bool
}

func clientIndex(key string) string {
	if i := strings.Index(key, "]."); strings.HasPrefix(key, "client[") && i > 0 {
		return key[:i+2]
	}
	return ""
}

// madeByProxy: both proxies answered this response themselves.
func madeByProxy(key string, ours, gos *observations) bool {
	p := clientIndex(key)
	return p != "" && ours.get(p+"source") == "proxy" && gos.get(p+"source") == "proxy"
}

func anyOf(v string, set ...string) bool {
	for _, x := range set {
		if v == x {
			return true
		}
	}
	return false
}

// allowedDiffs are the differences that are choices, one line of reason each; the rest are faults.
var allowedDiffs = []allowance{
	{"an answer the proxy makes itself is worded and framed its own way", func(_, k string, o, g *observations) bool {
		return madeByProxy(k, o, g) && (strings.HasSuffix(k, ".body") || strings.HasSuffix(k, ".framing"))
	}},
	{"a connection the proxy has closed meets the next write with a reset or an end of stream, by timing", func(_, k string, o, g *observations) bool {
		return anyOf(o.get(k), "closed", "reset") && anyOf(g.get(k), "closed", "reset")
	}},
	{"ours answers an exchange that failed upstream with 500 and the error's text, by design; Go's ReverseProxy says 502", func(_, k string, o, g *observations) bool {
		return strings.HasSuffix(k, ".status") && madeByProxy(k, o, g) && o.get(k) == "500" && g.get(k) == "502"
	}},
	{"which 4xx or 5xx refuses a malformed head is a choice (Go: 501 for a transfer coding it does not know)", func(n, k string, o, g *observations) bool {
		return strings.HasPrefix(n, "malformed-") && strings.HasSuffix(k, ".status") && madeByProxy(k, o, g) && o.get(k)[0] == '4' && g.get(k) >= "400"
	}},
	{"both Content-Length and Transfer-Encoding: ours refuses the message, a smuggling guard; Go drops the length and reads it chunked", func(n, _ string, o, _ *observations) bool {
		return (n == "malformed-length-and-chunked" && o.get("client[0].status") == "400" && o.get("up.requests") == "0") ||
			(n == "upstream-length-and-chunked" && o.get("client[0].status") == "500" && o.get("client[1].status") == "500")
	}},
	{"ours sends 100 Continue once the head is on its way upstream, Go once the upstream sent its own", func(n, k string, o, g *observations) bool {
		return strings.HasPrefix(n, "expect-") && k == "client[0].status" && o.get(k) == "100 "+g.get(k)
	}},
	{"having read the whole body, ours keeps the client's connection; Go never read it and closes", func(n, k string, o, g *observations) bool {
		return strings.HasPrefix(n, "expect-") && k == "client.end" && o.get(k) == "open" && g.get(k) == "closed"
	}},
	{"ours always asks for gzip itself and decodes, also when the client accepted gzip: identity is always acceptable", func(n, k string, o, g *observations) bool {
		return n == "gzip-asked-by-client" && (k == "client[0].h.Content-Encoding" || k == "client[0].framing" ||
			k == "client[0].body" && o.get(k) == fmtBody([]byte(gzText)))
	}},
	{"an empty body with Content-Encoding: gzip decodes to an empty one; Go passes it on, coding and all", func(n, k string, o, g *observations) bool {
		return n == "gzip-no-bytes" && strings.HasSuffix(k, ".h.Content-Encoding") && o.get(k) == "(absent)"
	}},
	{"a gzip body that decodes to nothing: Go's framing depends on whether ReverseProxy's flush timer (FlushInterval -1) fires before the copy ends, so it is chunked or a zero length by timing; ours is always chunked", func(n, k string, o, g *observations) bool {
		return n == "gzip-empty-member" && strings.HasSuffix(k, ".framing") && o.get(k) == "chunked" && g.get(k) == "length"
	}},
	{"a Content-Length list of one repeated value may be taken as that value, as ours does; Go refuses it", func(n, _ string, o, _ *observations) bool {
		return n == "malformed-length-list" && o.get("up[0].body") == `length "hello"` && o.get("client[1].status") == "200"
	}},
	{"a 304 may carry its representation's Content-Length, as the upstream sent it; Go's server drops it", func(n, k string, o, g *observations) bool {
		return n == "not-modified-304" && strings.HasSuffix(k, ".framing") && o.get(k) == "none, Content-Length 100" && g.get(k) == "none"
	}},
	{"a trailer longer than Go's 4 KiB read buffer: Go's transport fails the body (\"suspiciously long trailer\"); ours forwards it within the response head limit", func(n, k string, o, g *observations) bool {
		return n == "large-response-trailer" && o.get("client[0].status") == "200" && !strings.HasPrefix(k, "up[0].")
	}},
	{"after the interim responses that reached the client, ours answers the failure with 500, Go's ReverseProxy with 502", func(n, k string, o, g *observations) bool {
		return n == "too-many-interim-responses" && strings.HasSuffix(k, ".status") &&
			strings.TrimSuffix(o.get(k), "500") == strings.TrimSuffix(g.get(k), "502")
	}},
	{"after a CONNECT that failed, ours closes the connection; Go keeps it", func(n, k string, o, g *observations) bool {
		return n == "connect-refused" && k == "client.end"
	}},
	{"ours copies every response field but those a Connection field names, Proxy-Authenticate included: an application proxy's challenge reaches the browser; Go's ReverseProxy drops it", func(n, k string, o, g *observations) bool {
		return n == "hop-by-hop-headers" && k == "client[0].h.Proxy-Authenticate" && g.get(k) == "(absent)"
	}},
}

// ---- Running

func runCase(tc diffCase, proxy string) *observations {
	o := newObservations()
	script := tc.up
	if script == nil {
		script = echo
	}
	if tc.refuse {
		script = nil
	}
	up, err := startUpstream(script)
	if err != nil {
		o.set("error", err.Error())
		return o
	}
	conn, err := net.DialTimeout("tcp", proxy, diffReadTimeout)
	if err != nil {
		o.set("error", err.Error())
		up.stop()
		return o
	}
	c := &diffClient{up: up, o: o, conn: conn, timeout: diffReadTimeout}
	c.br = bufio.NewReader(clientRecorder{c})
	tc.client(c)
	c.finish()
	up.stop()
	up.record(o)
	return o
}

type caseOutcome struct {
	diffs, allowed []string
	ours, gos      *observations
}

func compareCase(tc diffCase, ours, gos string) caseOutcome {
	var out caseOutcome
	var wg sync.WaitGroup
	wg.Add(2)
	go func() { defer wg.Done(); out.ours = runCase(tc, ours) }()
	go func() { defer wg.Done(); out.gos = runCase(tc, gos) }()
	wg.Wait()
	keys := append([]string{}, out.ours.keys...)
	for _, k := range out.gos.keys {
		if _, ok := out.ours.vals[k]; !ok {
			keys = append(keys, k)
		}
	}
	for _, k := range keys {
		a, b := out.ours.get(k), out.gos.get(k)
		if a == b {
			continue
		}
		d := fmt.Sprintf("%s: ours %s, go %s", k, clipText(a), clipText(b))
		why := ""
		for _, al := range allowedDiffs {
			if al.match(tc.name, k, out.ours, out.gos) {
				why = al.why
				break
			}
		}
		if why == "" {
			out.diffs = append(out.diffs, d)
		} else {
			out.allowed = append(out.allowed, d+" (allowed: "+why+")")
		}
	}
	return out
}

func showObservations(label string, o *observations) {
	fmt.Printf("  %s:\n", label)
	for _, k := range o.keys {
		fmt.Printf("    %s = %s\n", k, o.vals[k])
	}
	for i, raw := range o.rawUp {
		fmt.Printf("    upstream conn %d received %s\n", i, clip(raw))
	}
	fmt.Printf("    client received %s\n", clip(o.rawClient))
}

// clipText shortens a value for a report line; large fields would drown it.
func clipText(s string) string {
	if len(s) > 200 {
		return fmt.Sprintf("%s... (%d bytes)", s[:200], len(s))
	}
	return s
}

func clip(b []byte) string {
	if len(b) > 600 {
		return strconv.Quote(string(b[:600])) + fmt.Sprintf("... (%d bytes)", len(b))
	}
	return strconv.Quote(string(b))
}

func runProxyDiff(args []string) error {
	fs := flag.NewFlagSet("proxydiff", flag.ContinueOnError)
	ours := fs.String("ours", "", "address of our proxy")
	only := fs.String("case", "", "run only this case")
	verbose := fs.Bool("v", false, "show both runs of each case, raw bytes included")
	if err := fs.Parse(args); err != nil {
		return err
	}
	if *ours == "" {
		return errors.New("proxydiff needs -ours HOST:PORT")
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	defer ln.Close()
	go serveGoProxy(ln)

	var cases []diffCase
	for _, tc := range proxyDiffCases() {
		if *only == "" || tc.name == *only {
			cases = append(cases, tc)
		}
	}
	if len(cases) == 0 {
		return fmt.Errorf("no case named %q", *only)
	}
	start := time.Now()
	outcomes := make([]caseOutcome, len(cases))
	sem := make(chan struct{}, 3) // a few at a time: the slow cases mostly wait
	var wg sync.WaitGroup
	for i := range cases {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			sem <- struct{}{}
			outcomes[i] = compareCase(cases[i], *ours, ln.Addr().String())
			<-sem
		}(i)
	}
	wg.Wait()
	failed := 0
	for i, tc := range cases {
		out := outcomes[i]
		if len(out.diffs) == 0 {
			fmt.Printf("ok %s\n", tc.name)
		} else {
			failed++
			fmt.Printf("DIFF %s: %s\n", tc.name, strings.Join(out.diffs, "; "))
		}
		if *verbose {
			for _, a := range out.allowed {
				fmt.Printf("  %s\n", a)
			}
			if len(out.diffs) > 0 || *only != "" {
				showObservations("ours", out.ours)
				showObservations("go", out.gos)
			}
		}
	}
	fmt.Printf("%d cases, %d ok, %d differ, %.1fs\n", len(cases), len(cases)-failed, failed, time.Since(start).Seconds())
	os.Stdout.Sync()
	if failed > 0 {
		return fmt.Errorf("%d cases differ from the Go proxy", failed)
	}
	return nil
}
