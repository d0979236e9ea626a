package main

// standin serve plays the whole cloud side in one process for demos and end-to-end tests:
// bridges authenticate on the bridge endpoint and are given one of a few virtual servers,
// the ingress carries each client connection over a new stream of a connected bridge, and a
// small admin HTTP port shows the state and lets tests switch servers and drop connections.

import (
	"crypto/sha1"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"time"
	"unicode"
	"unicode/utf8"

	"github.com/hashicorp/yamux"
)

const (
	authTimeout         = 30 * time.Second
	controlWriteTimeout = 30 * time.Second
)

type virtualServer struct {
	index        int
	uuid         UUID
	shuttingDown bool
}

type bridgeConn struct {
	id          int
	name        string
	server      *virtualServer
	conn        net.Conn
	frames      *chaosConn // what the session writes through; it can slip in a stream reset
	session     *yamux.Session
	connectedAt time.Time
	streams     int
	closeReason string // set when we drop the bridge ourselves
	goingAway   bool   // chaos sent GoAway: no new streams
	// The bridge sent GoAway (its graceful stop): it takes no new streams.
	bridgeGoingAway bool
}

type ingressStream struct {
	id     int
	bridge *bridgeConn
	client net.Conn
	stream net.Conn
}

type service struct {
	tokens       map[string]bool
	zeroUUID     bool
	version      string
	pingInterval time.Duration
	chaos        *chaos // nil without -chaos

	outMu sync.Mutex // one event line at a time

	mu         sync.Mutex // guards everything below and the fields of the records they hold
	servers    []*virtualServer
	nextServer int
	bridges    []*bridgeConn // oldest first
	streams    map[int]*ingressStream
	lastBridge int
	lastStream int
	nextPick   int // round robin over the bridges
}

func runServe(args []string) error {
	fs := flag.NewFlagSet("serve", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "bridge endpoint")
	tlsDir := fs.String("tls-dir", "", "serve the bridge endpoint over TLS with the test CA kept here")
	tokens := fs.String("tokens", "demo-token", "comma-separated accepted tokens")
	servers := fs.Int("servers", 2, "virtual servers behind the endpoint")
	zeroUUID := fs.Bool("zero-uuid", false, "answer AuthResp with the all-zero ServerUuid")
	version := fs.String("server-version", "standin", "ServerVersion in AuthResp")
	pingInterval := fs.Duration("ping-interval", 30*time.Second, "ping period on each control stream")
	ingress := fs.String("ingress", "127.0.0.1:0", "ingress address")
	admin := fs.String("admin", "127.0.0.1:0", "admin HTTP address")
	setupChaos := chaosFlags(fs)
	if err := fs.Parse(args); err != nil {
		return err
	}
	if fs.NArg() > 0 {
		return fmt.Errorf("unexpected argument %q", fs.Arg(0))
	}
	if *servers < 1 {
		return errors.New("-servers must be at least 1")
	}
	if *pingInterval <= 0 {
		return errors.New("-ping-interval must be positive")
	}
	s := &service{tokens: map[string]bool{}, zeroUUID: *zeroUUID, version: *version,
		pingInterval: *pingInterval, streams: map[int]*ingressStream{}}
	for _, t := range strings.Split(*tokens, ",") {
		if t = strings.TrimSpace(t); t != "" {
			s.tokens[t] = true
		}
	}
	if len(s.tokens) == 0 {
		return errors.New("-tokens is empty")
	}
	if err := setupChaos(s); err != nil {
		return err
	}
	for i := 0; i < *servers; i++ {
		s.servers = append(s.servers, &virtualServer{index: i, uuid: serverUUID(i)})
	}

	bridgeLn, err := net.Listen("tcp", *listen)
	if err != nil {
		return err
	}
	if *tlsDir != "" {
		cfg, err := testTLSConfig(*tlsDir)
		if err != nil {
			return err
		}
		bridgeLn = tls.NewListener(bridgeLn, cfg)
		fmt.Fprintf(os.Stderr, "standin: bridge endpoint speaks TLS, CA in %s\n", filepath.Join(*tlsDir, "ca.pem"))
	}
	ingressLn, err := net.Listen("tcp", *ingress)
	if err != nil {
		return err
	}
	adminLn, err := net.Listen("tcp", *admin)
	if err != nil {
		return err
	}
	fmt.Printf("listening bridge %s\n", bridgeLn.Addr())
	fmt.Printf("listening ingress %s\n", ingressLn.Addr())
	fmt.Printf("listening admin %s\n", adminLn.Addr())
	for _, v := range s.servers {
		fmt.Printf("server %d %s\n", v.index, v.uuid)
	}

	errs := make(chan error, 3)
	go func() { errs <- acceptLoop(bridgeLn, s.serveBridge) }()
	go func() { errs <- acceptLoop(ingressLn, s.serveIngress) }()
	go func() {
		adminServer := &http.Server{Handler: http.HandlerFunc(s.serveAdmin), ReadHeaderTimeout: 10 * time.Second}
		errs <- adminServer.Serve(adminLn)
	}()
	return <-errs
}

// acceptLoop hands every connection to its own goroutine. Accept errors other than a closed
// listener are mostly running out of descriptors, so wait a little and go on.
func acceptLoop(ln net.Listener, handle func(net.Conn)) error {
	for {
		conn, err := ln.Accept()
		if err != nil {
			if errors.Is(err, net.ErrClosed) {
				return err
			}
			fmt.Fprintln(os.Stderr, "standin: accept:", err)
			time.Sleep(100 * time.Millisecond)
			continue
		}
		go handle(conn)
	}
}

func (s *service) event(format string, args ...interface{}) {
	line := "event " + fmt.Sprintf(format, args...) + "\n"
	s.outMu.Lock()
	os.Stdout.WriteString(line)
	s.outMu.Unlock()
}

// ---- bridge endpoint ----

func (s *service) serveBridge(conn net.Conn) {
	auth, err := readAuth(conn)
	if err != nil {
		s.event("auth failed remote=%s: %v", conn.RemoteAddr(), err)
		conn.Close()
		return
	}
	if !s.tokens[auth.TandrelAuthToken] {
		s.event("auth rejected token=%s", maskToken(auth.TandrelAuthToken))
		writeJSONFrame(conn, AuthResp{Success: false, Message: "invalid token", ServerTime: time.Now()})
		lingerClose(conn)
		return
	}
	server := s.pickServer()
	resp := AuthResp{Success: true, ServerTime: time.Now(), ServerVersion: s.version, ServerUuid: server.uuid}
	if s.zeroUUID {
		resp.ServerUuid = UUID{}
	}
	if err := writeJSONFrame(conn, resp); err != nil {
		s.event("auth failed remote=%s: %v", conn.RemoteAddr(), err)
		conn.Close()
		return
	}
	conn.SetDeadline(time.Time{})

	// We open the streams; the bridge accepts them.
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	frames := s.chaos.wrapBridge(conn, cfg)
	session, err := yamux.Client(frames, cfg)
	if err != nil {
		s.event("auth failed remote=%s: %v", conn.RemoteAddr(), err)
		conn.Close()
		return
	}
	b := s.addBridge(auth.BridgeName, server, conn, frames, session)
	s.event("bridge %d connected name=%s server=%s", b.id, clean(b.name), server.uuid)
	go refuseStreams(session)
	err = s.runControl(b)
	session.Close()
	conn.Close()
	s.event("bridge %d closed: %s", b.id, s.removeBridge(b, err))
}

// readAuth reads the one Auth frame a bridge starts with. The deadline also covers our answer;
// the caller clears it once the session starts.
func readAuth(conn net.Conn) (Auth, error) {
	var auth Auth
	conn.SetDeadline(time.Now().Add(authTimeout))
	payload, err := readFrame(conn)
	if err != nil {
		return auth, err
	}
	err = json.Unmarshal(payload, &auth)
	return auth, err
}

func writeJSONFrame(w io.Writer, v interface{}) error {
	payload, err := json.Marshal(v)
	if err != nil {
		return err
	}
	return writeFrame(w, payload)
}

// lingerClose half-closes and gives the peer a moment to close first, so that our last frame
// is not lost to a reset when the peer still had bytes on the way.
func lingerClose(conn net.Conn) {
	if cw, ok := conn.(interface{ CloseWrite() error }); ok {
		cw.CloseWrite()
	}
	conn.SetReadDeadline(time.Now().Add(2 * time.Second))
	io.Copy(io.Discard, io.LimitReader(conn, 1<<16))
	conn.Close()
}

// refuseStreams closes any stream the bridge opens; the bridge only accepts.
func refuseStreams(session *yamux.Session) {
	for {
		stream, err := session.Accept()
		if err != nil {
			return
		}
		stream.Close()
	}
}

// runControl opens the control stream, pings on it and answers the bridge's pings until the
// stream or the session ends.
func (s *service) runControl(b *bridgeConn) error {
	stream, err := b.session.Open()
	if err != nil {
		return fmt.Errorf("control stream: %v", err)
	}
	defer stream.Close()
	var sendMu sync.Mutex
	send := func(record interface{}) error {
		payload, err := packTyped(record)
		if err != nil {
			return err
		}
		sendMu.Lock()
		defer sendMu.Unlock()
		stream.SetWriteDeadline(time.Now().Add(controlWriteTimeout))
		return writeFrame(stream, payload)
	}
	defer s.chaos.control(b, send)()
	go func() {
		ticker := time.NewTicker(s.pingInterval)
		defer ticker.Stop()
		for {
			select {
			case <-b.session.CloseChan():
				return
			case <-ticker.C:
				if err := send(Ping{Sent: time.Now(), Uuid: b.server.uuid}); err != nil {
					s.closeBridge(b, fmt.Sprintf("control stream: %v", err))
					return
				}
			}
		}
	}()
	for {
		payload, err := readFrame(stream)
		if err != nil {
			return fmt.Errorf("control stream: %v", err)
		}
		record, err := unpackTyped(payload)
		if err != nil {
			s.event("control bridge=%d bad record: %v", b.id, err)
			continue
		}
		switch r := record.(type) {
		case Ping:
			if s.chaos.dropPing(b) {
				continue
			}
			status := Status(s.isShuttingDown(b.server))
			if err := send(Pong{Sent: r.Sent, Received: time.Now(), Status: status, Uuid: b.server.uuid}); err != nil {
				return fmt.Errorf("control stream: %v", err)
			}
		case Pong:
			s.event("pong bridge=%d status=%s", b.id, statusText(bool(r.Status)))
		}
	}
}

func statusText(shuttingDown bool) string {
	if shuttingDown {
		return "shutting-down"
	}
	return "active"
}

// pickServer takes the next active server in turn; if all are shutting down, the next one anyway.
func (s *service) pickServer() *virtualServer {
	s.mu.Lock()
	defer s.mu.Unlock()
	n := len(s.servers)
	for i := 0; i < n; i++ {
		v := s.servers[(s.nextServer+i)%n]
		if !v.shuttingDown {
			s.nextServer = (v.index + 1) % n
			return v
		}
	}
	v := s.servers[s.nextServer]
	s.nextServer = (s.nextServer + 1) % n
	return v
}

func (s *service) isShuttingDown(v *virtualServer) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	return v.shuttingDown
}

func (s *service) addBridge(name string, server *virtualServer, conn net.Conn, frames *chaosConn, session *yamux.Session) *bridgeConn {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.lastBridge++
	b := &bridgeConn{id: s.lastBridge, name: name, server: server, conn: conn, frames: frames, session: session,
		connectedAt: time.Now()}
	s.bridges = append(s.bridges, b)
	return b
}

// removeBridge forgets the bridge and tells why it went: our own reason if we dropped it.
func (s *service) removeBridge(b *bridgeConn, err error) string {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i, other := range s.bridges {
		if other == b {
			s.bridges = append(s.bridges[:i], s.bridges[i+1:]...)
			break
		}
	}
	if b.closeReason != "" {
		return b.closeReason
	}
	return err.Error()
}

func (s *service) closeBridge(b *bridgeConn, reason string) {
	s.mu.Lock()
	if b.closeReason == "" {
		b.closeReason = reason
	}
	s.mu.Unlock()
	b.session.Close()
	b.conn.Close()
}

// ---- ingress ----

func (s *service) serveIngress(client net.Conn) {
	var b *bridgeConn
	var stream net.Conn
	var lastErr error
	// Each bridge at most once: one that has said it takes no new streams is skipped from now on.
	for tried := map[*bridgeConn]bool{}; ; {
		b = s.pickBridge(tried)
		if b == nil {
			break
		}
		tried[b] = true
		var err error
		if stream, err = b.session.Open(); err == nil {
			break
		}
		lastErr = fmt.Errorf("bridge %d: %v", b.id, err)
		if err == yamux.ErrRemoteGoAway {
			s.mu.Lock()
			first := !b.bridgeGoingAway
			b.bridgeGoingAway = true
			s.mu.Unlock()
			if first {
				s.event("bridge %d going away", b.id)
			}
		}
	}
	if stream == nil {
		if lastErr == nil {
			lastErr = errors.New("no bridge connected")
		}
		s.event("ingress refused remote=%s: %v", client.RemoteAddr(), lastErr)
		client.Close()
		return
	}
	st := s.addStream(b, client, stream)
	s.event("stream %d opened bridge=%d", st.id, b.id)
	up, down := s.chaos.relay(st)
	s.removeStream(st)
	s.event("stream %d closed bridge=%d up=%d down=%d", st.id, b.id, up, down)
}

// pickBridge spreads new streams over the connected bridges in turn, those of active servers
// first; never one that was sent GoAway or that sent one, nor one in `tried`.
func (s *service) pickBridge(tried map[*bridgeConn]bool) *bridgeConn {
	s.mu.Lock()
	defer s.mu.Unlock()
	n := len(s.bridges)
	var fallback *bridgeConn
	for k := 0; k < n; k++ {
		b := s.bridges[(s.nextPick+k)%n]
		if b.goingAway || b.bridgeGoingAway || tried[b] {
			continue
		}
		if !b.server.shuttingDown {
			s.nextPick = (s.nextPick + k + 1) % n
			return b
		}
		if fallback == nil {
			fallback = b
		}
	}
	return fallback
}

// relay copies both ways. The end of one direction is passed on as a half-close, so either
// side may finish sending first; an error on either direction ends both. up counts client to
// bridge, down bridge to client.
func relay(client, stream net.Conn) (up, down int64) {
	errs := make(chan error, 2)
	go func() {
		n, err := io.Copy(stream, client)
		up = n
		stream.Close() // sends FIN; yamux has no separate half-close
		errs <- err
	}()
	go func() {
		n, err := io.Copy(client, stream)
		down = n
		if tcp, ok := client.(*net.TCPConn); ok {
			tcp.CloseWrite()
		}
		errs <- err
	}()
	for i := 0; i < 2; i++ {
		if err := <-errs; err != nil {
			client.Close()
			stream.Close()
		}
	}
	client.Close()
	stream.Close()
	return up, down
}

func (s *service) addStream(b *bridgeConn, client, stream net.Conn) *ingressStream {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.lastStream++
	st := &ingressStream{id: s.lastStream, bridge: b, client: client, stream: stream}
	s.streams[st.id] = st
	b.streams++
	return st
}

func (s *service) removeStream(st *ingressStream) {
	s.mu.Lock()
	defer s.mu.Unlock()
	delete(s.streams, st.id)
	st.bridge.streams--
}

// ---- admin HTTP ----

type serverState struct {
	Index        int  `json:"index"`
	UUID         UUID `json:"uuid"`
	ShuttingDown bool `json:"shutting_down"`
}

type bridgeState struct {
	ID          int    `json:"id"`
	Name        string `json:"name"`
	Server      UUID   `json:"server"`
	Streams     int    `json:"streams"`
	ConnectedAt string `json:"connected_at"`
	// "serving", "going away" (it sent GoAway), "sent goaway" (we did) or "server shutting down".
	State string `json:"state"`
}

type serviceState struct {
	Servers []serverState `json:"servers"`
	Bridges []bridgeState `json:"bridges"`
}

func (s *service) serveAdmin(w http.ResponseWriter, r *http.Request) {
	if s.chaos.serveAdmin(w, r) {
		return
	}
	fields := strings.Split(r.URL.Path, "/") // "/bridges/3/close" gives "", "bridges", "3", "close"
	switch {
	case r.Method == http.MethodGet && r.URL.Path == "/state":
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(s.snapshot())
		return
	case r.Method == http.MethodPost && len(fields) == 4 && fields[0] == "":
		id, err := strconv.Atoi(fields[2])
		if err == nil && s.command(fields[1], id, fields[3]) {
			w.Header().Set("Content-Type", "text/plain")
			io.WriteString(w, "ok")
			return
		}
	}
	http.NotFound(w, r)
}

func (s *service) snapshot() serviceState {
	s.mu.Lock()
	defer s.mu.Unlock()
	state := serviceState{Servers: []serverState{}, Bridges: []bridgeState{}}
	for _, v := range s.servers {
		state.Servers = append(state.Servers, serverState{Index: v.index, UUID: v.uuid, ShuttingDown: v.shuttingDown})
	}
	for _, b := range s.bridges {
		st := "serving"
		switch {
		case b.bridgeGoingAway:
			st = "going away"
		case b.goingAway:
			st = "sent goaway"
		case b.server.shuttingDown:
			st = "server shutting down"
		}
		state.Bridges = append(state.Bridges, bridgeState{ID: b.id, Name: b.name, Server: b.server.uuid,
			Streams: b.streams, ConnectedAt: b.connectedAt.Format(time.RFC3339), State: st})
	}
	return state
}

// command runs one admin action and reports whether its target exists.
func (s *service) command(kind string, id int, action string) bool {
	switch kind + "/" + action {
	case "servers/shutdown", "servers/active":
		return s.setShuttingDown(id, action == "shutdown")
	case "bridges/close":
		s.mu.Lock()
		var found *bridgeConn
		for _, b := range s.bridges {
			if b.id == id {
				found = b
			}
		}
		s.mu.Unlock()
		if found == nil {
			return false
		}
		s.closeBridge(found, "closed by admin")
		return true
	case "streams/close", "streams/reset":
		s.mu.Lock()
		st := s.streams[id]
		s.mu.Unlock()
		if st == nil {
			return false
		}
		if action == "reset" {
			if !resetStream(st) {
				return false
			}
			s.event("stream %d reset by admin", id)
			return true
		}
		st.client.Close()
		st.stream.Close()
		return true
	}
	return false
}

func (s *service) setShuttingDown(index int, shuttingDown bool) bool {
	s.mu.Lock()
	if index < 0 || index >= len(s.servers) {
		s.mu.Unlock()
		return false
	}
	v := s.servers[index]
	v.shuttingDown = shuttingDown
	s.mu.Unlock()
	s.event("server %s %s", v.uuid, statusText(shuttingDown))
	return true
}

// ---- helpers ----

// serverUUID derives a fixed UUID from the index, so that runs and their logs compare.
func serverUUID(index int) UUID {
	sum := sha1.Sum([]byte(fmt.Sprintf("tandrel standin server %d", index)))
	var u UUID
	copy(u[:], sum[:16])
	u[6] = u[6]&0x0f | 0x50 // name-based, SHA-1
	u[8] = u[8]&0x3f | 0x80 // RFC 4122 variant
	return u
}

// maskToken shows just enough of a token to tell tokens apart in the log.
func maskToken(token string) string {
	n := 4
	if len(token) < 8 {
		n = len(token) / 2
	}
	return clean(token[:n]) + "..."
}

// clean keeps whatever a bridge sends to one space-free word, so event lines stay parseable.
func clean(s string) string {
	odd := func(r rune) bool { return unicode.IsSpace(r) || !unicode.IsGraphic(r) || r == '"' }
	if !utf8.ValidString(s) || strings.IndexFunc(s, odd) >= 0 {
		return strconv.Quote(s)
	}
	return s
}

// testTLSConfig loads the test certificate kept in dir, making a fresh CA and certificate
// first when there is none yet or the old one is unusable (gencert's last a day).
func testTLSConfig(dir string) (*tls.Config, error) {
	certFile, keyFile := filepath.Join(dir, "cert.pem"), filepath.Join(dir, "key.pem")
	cert, err := loadFreshCert(certFile, keyFile)
	if _, caErr := os.Stat(filepath.Join(dir, "ca.pem")); err != nil || caErr != nil {
		if err := os.MkdirAll(dir, 0700); err != nil {
			return nil, err
		}
		if err := runGenCert([]string{"-dir", dir}); err != nil {
			return nil, err
		}
		if cert, err = tls.LoadX509KeyPair(certFile, keyFile); err != nil {
			return nil, err
		}
	}
	return &tls.Config{Certificates: []tls.Certificate{cert}}, nil
}

func loadFreshCert(certFile, keyFile string) (tls.Certificate, error) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return cert, err
	}
	leaf, err := x509.ParseCertificate(cert.Certificate[0])
	if err != nil {
		return cert, err
	}
	if time.Now().Add(time.Hour).After(leaf.NotAfter) {
		return cert, errors.New("certificate expires soon")
	}
	return cert, nil
}
