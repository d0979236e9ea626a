package main

// Chaos mode of standin serve (-chaos SEED): faults injected at random into live bridges while
// traffic flows, so that a soak can show that the bridge loses and leaks nothing through them.
// Every fault prints an "event chaos KIND ..." line and is counted; GET /chaos on the admin port
// gives the counts, POST /chaos/stop and /chaos/start pause and resume the injection.

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"math/rand"
	"net"
	"net/http"
	"os"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

const (
	chaosKill        = "kill"         // the bridge's connection closed mid-transfer (FIN or RST)
	chaosReset       = "reset"        // a relayed stream reset by an RST frame, its client cut off
	chaosGoAway      = "goaway"       // GoAway, no new streams there, the bridge closed once drained
	chaosShutdown    = "shutdown"     // an unsolicited "shutting down" Pong: the bridge fails over
	chaosPause       = "pause"        // a stream left unread for seconds, longer than its window
	chaosSplit       = "split"        // the session's bytes written one byte per write for a while
	chaosBurst       = "burst"        // more streams opened at once than the bridge's accept backlog
	chaosIgnorePings = "ignore-pings" // the bridge's Pings on the control stream left unanswered
)

var chaosKinds = []string{chaosKill, chaosReset, chaosGoAway, chaosShutdown, chaosPause, chaosSplit,
	chaosBurst, chaosIgnorePings}

const (
	// The bridge starts reading its control stream 15 s after its session starts; a Pong sent
	// earlier would only be read then.
	chaosControlReady = 16 * time.Second
	// The bridge accepts 256 streams ahead of its accept loop; a burst goes well past that.
	chaosBurstStreams = 384
	// Our own side must not hold back the burst's SYNs for want of acknowledgements.
	chaosOwnBacklog     = 1024
	chaosIgnoreFor      = 35 * time.Second // the bridge pings every 30 s
	chaosGoAwayDrainMax = 10 * time.Second
	chaosShutdownMax    = 20 * time.Second
)

type chaos struct {
	s     *service
	seed  int64
	rate  float64  // mean faults per second
	kinds []string // what to inject
	kick  chan struct{}

	rngMu sync.Mutex
	rng   *rand.Rand

	mu       sync.Mutex // guards the fields below; never held while taking s.mu
	running  bool
	stopped  chan struct{} // closed at stop: windows in effect end early
	pending  int           // faults still in effect
	cycle    []string      // kinds not yet injected in this round
	faults   map[string]int
	effects  map[string]int
	conns    map[net.Conn]*chaosConn // bridge connection as accepted → what yamux writes to
	streams  map[*ingressStream]*chaosStream
	controls map[*bridgeConn]func(interface{}) error
	ignoring map[*bridgeConn]time.Time
	shutting bool // one server at a time says it is shutting down
}

// chaosFlags adds the chaos flags to serve's; the function it returns sets chaos up once the
// flags are parsed, and leaves s.chaos nil without -chaos.
func chaosFlags(fs *flag.FlagSet) func(s *service) error {
	seed := fs.Int64("chaos", 0, "inject faults into live bridges, chosen at random from this seed")
	rate := fs.Float64("chaos-rate", 0.25, "mean injected faults per second")
	paused := fs.Bool("chaos-paused", false, "inject nothing until POST /chaos/start")
	kinds := fs.String("chaos-kinds", strings.Join(chaosKinds, ","), "the kinds of fault to inject")
	return func(s *service) error {
		set := false
		fs.Visit(func(f *flag.Flag) { set = set || f.Name == "chaos" })
		if !set {
			return nil
		}
		if *rate <= 0 {
			return errors.New("-chaos-rate must be positive")
		}
		c := &chaos{s: s, seed: *seed, rate: *rate, kick: make(chan struct{}, 1),
			rng: rand.New(rand.NewSource(*seed)), running: !*paused, stopped: make(chan struct{}),
			faults: map[string]int{}, effects: map[string]int{}, conns: map[net.Conn]*chaosConn{},
			streams: map[*ingressStream]*chaosStream{}, controls: map[*bridgeConn]func(interface{}) error{},
			ignoring: map[*bridgeConn]time.Time{}}
		for _, k := range strings.Split(*kinds, ",") {
			if k = strings.TrimSpace(k); k == "" {
				continue
			}
			if !knownChaosKind(k) {
				return fmt.Errorf("-chaos-kinds: unknown kind %q", k)
			}
			c.faults[k] = 0
			c.kinds = append(c.kinds, k)
		}
		if len(c.kinds) == 0 {
			return errors.New("-chaos-kinds is empty")
		}
		s.chaos = c
		fmt.Fprintf(os.Stderr, "standin: chaos seed %d, %g faults per second\n", *seed, *rate)
		go c.run()
		return nil
	}
}

func (c *chaos) intn(n int) int {
	c.rngMu.Lock()
	defer c.rngMu.Unlock()
	return c.rng.Intn(n)
}

// between gives a random duration in [lo, hi).
func (c *chaos) between(lo, hi time.Duration) time.Duration {
	return lo + time.Duration(c.intn(int(hi-lo)))
}

// ---- hooks called by the service (all do nothing when chaos is off) ----

// wrapBridge puts our writer between a bridge's session and its connection. Without chaos it
// only follows the frames, so that the admin port can reset a stream.
func (c *chaos) wrapBridge(conn net.Conn, cfg *yamux.Config) *chaosConn {
	cc := &chaosConn{Conn: conn, c: c}
	if c == nil {
		return cc
	}
	cfg.AcceptBacklog = chaosOwnBacklog
	c.mu.Lock()
	c.conns[conn] = cc
	c.mu.Unlock()
	return cc
}

// control records how to send on a bridge's control stream; the function it returns forgets it.
func (c *chaos) control(b *bridgeConn, send func(interface{}) error) func() {
	if c == nil {
		return func() {}
	}
	c.mu.Lock()
	c.controls[b] = send
	c.mu.Unlock()
	return func() {
		c.mu.Lock()
		delete(c.controls, b)
		delete(c.ignoring, b)
		c.mu.Unlock()
	}
}

// dropPing tells whether to leave this Ping from the bridge unanswered.
func (c *chaos) dropPing(b *bridgeConn) bool {
	if c == nil {
		return false
	}
	c.mu.Lock()
	until, ok := c.ignoring[b]
	drop := ok && time.Now().Before(until)
	if drop {
		c.effects["pings-dropped"]++
	}
	c.mu.Unlock()
	if drop {
		c.s.event("chaos ping-dropped bridge=%d", b.id)
	}
	return drop
}

// relay relays one ingress connection through a stream that chaos can pause and reset.
func (c *chaos) relay(st *ingressStream) (up, down int64) {
	if c == nil {
		return relay(st.client, st.stream)
	}
	cs := &chaosStream{Conn: st.stream}
	c.mu.Lock()
	c.streams[st] = cs
	c.mu.Unlock()
	defer func() {
		c.mu.Lock()
		delete(c.streams, st)
		c.mu.Unlock()
	}()
	return relay(st.client, cs)
}

// serveAdmin answers GET /chaos, POST /chaos/start and /chaos/stop; false for other paths.
func (c *chaos) serveAdmin(w http.ResponseWriter, r *http.Request) bool {
	if c == nil || (r.URL.Path != "/chaos" && !strings.HasPrefix(r.URL.Path, "/chaos/")) {
		return false
	}
	switch {
	case r.Method == http.MethodGet && r.URL.Path == "/chaos":
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(c.report())
	case r.Method == http.MethodPost && r.URL.Path == "/chaos/start":
		c.setRunning(true)
		fmt.Fprint(w, "ok")
	case r.Method == http.MethodPost && r.URL.Path == "/chaos/stop":
		c.setRunning(false)
		fmt.Fprint(w, "ok")
	default:
		http.NotFound(w, r)
	}
	return true
}

type chaosReport struct {
	Seed    int64          `json:"seed"`
	Rate    float64        `json:"rate"`
	Running bool           `json:"running"`
	Pending int            `json:"pending"`
	Faults  map[string]int `json:"faults"`
	Effects map[string]int `json:"effects"`
}

func (c *chaos) report() chaosReport {
	c.mu.Lock()
	defer c.mu.Unlock()
	r := chaosReport{Seed: c.seed, Rate: c.rate, Running: c.running, Pending: c.pending,
		Faults: map[string]int{}, Effects: map[string]int{}}
	for k, v := range c.faults {
		r.Faults[k] = v
	}
	for k, v := range c.effects {
		r.Effects[k] = v
	}
	return r
}

// setRunning starts or stops the injection. Stopping ends the windows in effect (pauses,
// splitting, ignored Pings); drains under way (goaway, shutdown) finish on their own.
func (c *chaos) setRunning(on bool) {
	c.mu.Lock()
	changed := c.running != on
	c.running = on
	if changed && !on {
		close(c.stopped)
		c.stopped = make(chan struct{})
		for b := range c.ignoring {
			delete(c.ignoring, b)
		}
		for _, cs := range c.streams {
			atomic.StoreInt64(&cs.pausedUntil, 0)
		}
		for _, cc := range c.conns {
			cc.setSplitUntil(time.Time{})
		}
	}
	c.mu.Unlock()
	if changed && on {
		c.s.event("chaos started")
	} else if changed {
		c.s.event("chaos stopped")
	}
	select {
	case c.kick <- struct{}{}:
	default:
	}
}

// ---- the scheduler ----

func (c *chaos) run() {
	for {
		c.mu.Lock()
		running := c.running
		c.mu.Unlock()
		if !running {
			<-c.kick
			continue
		}
		// Faults come at the given mean rate, evenly spread around it.
		wait := time.Duration((0.5 + float64(c.intn(1000))/1000) / c.rate * float64(time.Second))
		select {
		case <-time.After(wait):
			c.injectOne()
		case <-c.kick:
		}
	}
}

// injectOne injects the first kind of the round that applies now; a round has every kind once,
// in random order, so that even a short run sees each of them.
func (c *chaos) injectOne() {
	c.mu.Lock()
	if !c.running {
		c.mu.Unlock()
		return
	}
	if len(c.cycle) == 0 {
		c.cycle = append([]string(nil), c.kinds...)
		c.rngMu.Lock()
		c.rng.Shuffle(len(c.cycle), func(i, j int) { c.cycle[i], c.cycle[j] = c.cycle[j], c.cycle[i] })
		c.rngMu.Unlock()
	}
	cycle := append([]string(nil), c.cycle...)
	c.mu.Unlock()
	for i, kind := range cycle {
		if c.try(kind) {
			c.mu.Lock()
			c.cycle = append(cycle[:i:i], cycle[i+1:]...)
			c.mu.Unlock()
			return
		}
	}
}

type bridgeView struct {
	b           *bridgeConn
	streams     int
	age         time.Duration
	server      *virtualServer
	goingAway   bool
	serverIndex int
}

func (c *chaos) bridges() []bridgeView {
	c.s.mu.Lock()
	defer c.s.mu.Unlock()
	var out []bridgeView
	for _, b := range c.s.bridges {
		out = append(out, bridgeView{b: b, streams: b.streams, age: time.Since(b.connectedAt),
			server: b.server, goingAway: b.goingAway, serverIndex: b.server.index})
	}
	return out
}

// pickBridge takes a random bridge that is not going away, preferring one with streams.
func (c *chaos) pickBridge(minAge time.Duration) *bridgeView {
	var busy, all []bridgeView
	for _, v := range c.bridges() {
		if v.goingAway || v.age < minAge {
			continue
		}
		all = append(all, v)
		if v.streams > 0 {
			busy = append(busy, v)
		}
	}
	if len(busy) > 0 {
		return &busy[c.intn(len(busy))]
	}
	if len(all) > 0 {
		return &all[c.intn(len(all))]
	}
	return nil
}

// begin counts a fault and prints its line; the fault is pending until its done is called.
func (c *chaos) begin(kind, format string, args ...interface{}) (done func(), stopped <-chan struct{}) {
	c.mu.Lock()
	c.faults[kind]++
	c.pending++
	stop := c.stopped
	c.mu.Unlock()
	c.s.event("chaos %s %s", kind, fmt.Sprintf(format, args...))
	var once sync.Once
	return func() {
		once.Do(func() {
			c.mu.Lock()
			c.pending--
			c.mu.Unlock()
		})
	}, stop
}

func knownChaosKind(kind string) bool {
	for _, k := range chaosKinds {
		if k == kind {
			return true
		}
	}
	return false
}

// try injects a fault of this kind if it applies now.
func (c *chaos) try(kind string) bool {
	switch kind {
	case chaosKill:
		return c.kill()
	case chaosReset:
		return c.reset()
	case chaosGoAway:
		return c.goAway()
	case chaosShutdown:
		return c.shutdown()
	case chaosPause:
		return c.pause()
	case chaosSplit:
		return c.split()
	case chaosBurst:
		return c.burst()
	case chaosIgnorePings:
		return c.ignorePings()
	}
	return false
}

// ---- the faults ----

func (c *chaos) kill() bool {
	v := c.pickBridge(0)
	if v == nil {
		return false
	}
	how := "fin"
	if c.intn(2) == 0 {
		if tcp, ok := v.b.conn.(*net.TCPConn); ok {
			tcp.SetLinger(0) // the close sends a reset
			how = "rst"
		}
	}
	done, _ := c.begin(chaosKill, "bridge=%d streams=%d how=%s", v.b.id, v.streams, how)
	c.s.closeBridge(v.b, "chaos kill")
	done()
	return true
}

// resetStream sends an RST frame for one relayed stream, as a peer that gives up on it would,
// and resets its ingress client too, so that the client sees the transfer fail.
func resetStream(st *ingressStream) bool {
	ys, ok := st.stream.(*yamux.Stream)
	if !ok {
		return false
	}
	st.bridge.frames.inject(yamuxHeader(1, 0x8, ys.StreamID(), 0)) // window update with RST
	if tcp, ok := st.client.(*net.TCPConn); ok {
		tcp.SetLinger(0)
	}
	st.client.Close()
	// No FIN will come for a reset stream: our relay must not wait for one.
	st.stream.SetDeadline(time.Now())
	return true
}

// reset sends an RST frame for one relayed stream, as a peer that gives up on it would, and
// resets its ingress client too, so that the client sees the transfer fail.
func (c *chaos) reset() bool {
	type candidate struct {
		st *ingressStream
		cs *chaosStream
	}
	var all []candidate
	c.mu.Lock()
	for st, cs := range c.streams {
		all = append(all, candidate{st, cs})
	}
	c.mu.Unlock()
	sort.Slice(all, func(i, j int) bool { return all[i].st.id < all[j].st.id })
	for len(all) > 0 {
		i := c.intn(len(all))
		pick := all[i]
		all = append(all[:i], all[i+1:]...)
		ys, ok := pick.st.stream.(*yamux.Stream)
		if !ok {
			continue
		}
		done, _ := c.begin(chaosReset, "stream=%d bridge=%d yamux-id=%d", pick.st.id, pick.st.bridge.id, ys.StreamID())
		resetStream(pick.st)
		done()
		return true
	}
	return false
}

func (c *chaos) goAway() bool {
	v := c.pickBridge(0)
	if v == nil {
		return false
	}
	c.s.mu.Lock()
	v.b.goingAway = true
	c.s.mu.Unlock()
	done, _ := c.begin(chaosGoAway, "bridge=%d streams=%d", v.b.id, v.streams)
	if err := v.b.session.GoAway(); err != nil {
		c.s.event("chaos goaway bridge=%d: %v", v.b.id, err)
	}
	go func() {
		defer done()
		c.waitDrained(func(b *bridgeConn) bool { return b == v.b }, chaosGoAwayDrainMax)
		c.s.closeBridge(v.b, "chaos goaway drained")
	}()
	return true
}

// waitDrained waits until the chosen bridges have no streams, or at most max.
func (c *chaos) waitDrained(chosen func(*bridgeConn) bool, max time.Duration) {
	deadline := time.Now().Add(max)
	for time.Now().Before(deadline) {
		busy := false
		c.s.mu.Lock()
		for _, b := range c.s.bridges {
			busy = busy || (chosen(b) && b.streams > 0)
		}
		c.s.mu.Unlock()
		if !busy {
			return
		}
		time.Sleep(100 * time.Millisecond)
	}
}

// shutdown plays a server going down: it says so in a Pong on its bridges' control streams, new
// bridges go to another server, and its bridges are closed once drained; then it is back.
func (c *chaos) shutdown() bool {
	if len(c.s.servers) < 2 {
		return false
	}
	var ready []bridgeView
	views := c.bridges() // before c.mu: s.mu is never taken under it
	c.mu.Lock()
	busy := c.shutting
	for _, v := range views {
		if !v.goingAway && v.age >= chaosControlReady && c.controls[v.b] != nil {
			ready = append(ready, v)
		}
	}
	c.mu.Unlock()
	if busy || len(ready) == 0 {
		return false
	}
	server := ready[c.intn(len(ready))].server
	c.mu.Lock()
	c.shutting = true
	c.mu.Unlock()
	done, _ := c.begin(chaosShutdown, "server=%d uuid=%s", server.index, server.uuid)
	c.s.setShuttingDown(server.index, true)
	onServer := func(b *bridgeConn) bool { return b.server == server }
	var sends []func(interface{}) error
	c.mu.Lock()
	for b, send := range c.controls {
		if onServer(b) {
			sends = append(sends, send)
		}
	}
	c.mu.Unlock()
	for _, send := range sends {
		now := time.Now()
		send(Pong{Sent: now, Received: now, Status: Status(true), Uuid: server.uuid})
	}
	go func() {
		defer done()
		// Give the bridge time to connect elsewhere before the old one goes.
		time.Sleep(2 * time.Second)
		c.waitDrained(onServer, chaosShutdownMax)
		var old []*bridgeConn
		c.s.mu.Lock()
		for _, b := range c.s.bridges {
			if onServer(b) {
				old = append(old, b)
			}
		}
		c.s.mu.Unlock()
		for _, b := range old {
			c.s.closeBridge(b, "chaos shutdown: server drained")
		}
		c.s.setShuttingDown(server.index, false)
		c.mu.Lock()
		c.shutting = false
		c.mu.Unlock()
	}()
	return true
}

func (c *chaos) pause() bool {
	var all []*chaosStream
	var ids []int
	c.mu.Lock()
	for st, cs := range c.streams {
		all = append(all, cs)
		ids = append(ids, st.id)
	}
	c.mu.Unlock()
	if len(all) == 0 {
		return false
	}
	i := c.intn(len(all))
	d := c.between(3*time.Second, 7*time.Second)
	done, stopped := c.begin(chaosPause, "stream=%d for=%s", ids[i], d.Round(time.Millisecond))
	atomic.StoreInt64(&all[i].pausedUntil, time.Now().Add(d).UnixNano())
	endAfter(d, done, stopped)
	return true
}

func (c *chaos) split() bool {
	v := c.pickBridge(0)
	if v == nil {
		return false
	}
	cc := v.b.frames
	d := c.between(time.Second, 3*time.Second)
	done, stopped := c.begin(chaosSplit, "bridge=%d for=%s", v.b.id, d.Round(time.Millisecond))
	cc.setSplitUntil(time.Now().Add(d))
	endAfter(d, done, stopped)
	return true
}

// burst opens more streams at once than the bridge's backlog holds, with their SYNs in one
// write, then closes them; the bridge should reset what it cannot queue and lose nothing else.
func (c *chaos) burst() bool {
	v := c.pickBridge(0)
	if v == nil {
		return false
	}
	cc := v.b.frames
	done, _ := c.begin(chaosBurst, "bridge=%d streams=%d", v.b.id, chaosBurstStreams)
	go func() {
		defer done()
		cc.hold(true)
		var streams []*yamux.Stream
		for i := 0; i < chaosBurstStreams; i++ {
			st, err := v.b.session.OpenStream()
			if err != nil {
				break
			}
			streams = append(streams, st)
		}
		cc.hold(false)
		time.Sleep(time.Second)
		reset := 0
		buf := make([]byte, 1)
		for _, st := range streams {
			st.SetReadDeadline(time.Now().Add(10 * time.Millisecond))
			if _, err := st.Read(buf); errors.Is(err, yamux.ErrConnectionReset) {
				reset++
			}
			st.Close()
		}
		c.mu.Lock()
		c.effects["burst-streams"] += len(streams)
		c.effects["burst-resets"] += reset
		c.mu.Unlock()
		c.s.event("chaos burst-done bridge=%d opened=%d reset-by-bridge=%d", v.b.id, len(streams), reset)
	}()
	return true
}

func (c *chaos) ignorePings() bool {
	v := c.pickBridge(0)
	if v == nil {
		return false
	}
	done, stopped := c.begin(chaosIgnorePings, "bridge=%d for=%s", v.b.id, chaosIgnoreFor)
	c.mu.Lock()
	c.ignoring[v.b] = time.Now().Add(chaosIgnoreFor)
	c.mu.Unlock()
	endAfter(chaosIgnoreFor, done, stopped)
	return true
}

// ---- a stream that can be left unread ----

type chaosStream struct {
	net.Conn
	pausedUntil int64 // Unix nanoseconds; reads wait until then
}

func (cs *chaosStream) Read(p []byte) (int, error) {
	for {
		wait := time.Until(time.Unix(0, atomic.LoadInt64(&cs.pausedUntil)))
		if wait <= 0 {
			break
		}
		if wait > 100*time.Millisecond {
			wait = 100 * time.Millisecond
		}
		time.Sleep(wait)
	}
	return cs.Conn.Read(p)
}

// ---- a bridge connection whose writes chaos can split, hold back and add frames to ----

// chaosConn follows the yamux frames written through it, so that frames of our own go in
// between two of them.
type chaosConn struct {
	net.Conn
	c *chaos

	writeMu sync.Mutex // one writer at a time; the frame position below belongs to it
	head    [12]byte
	headLen int    // bytes of the current frame's header written so far
	body    uint32 // bytes of the current frame's body still to come

	mu         sync.Mutex // guards what chaos sets
	splitUntil time.Time
	holding    bool
	held       []byte
	injected   [][]byte // frames to write at the next frame boundary
}

func yamuxHeader(typ uint8, flags uint16, stream, length uint32) []byte {
	h := make([]byte, 12)
	h[1] = typ
	binary.BigEndian.PutUint16(h[2:], flags)
	binary.BigEndian.PutUint32(h[4:], stream)
	binary.BigEndian.PutUint32(h[8:], length)
	return h
}

func (cc *chaosConn) Close() error {
	if cc.c == nil {
		return cc.Conn.Close()
	}
	cc.c.mu.Lock()
	if cc.c.conns[cc.Conn] == cc {
		delete(cc.c.conns, cc.Conn)
	}
	cc.c.mu.Unlock()
	return cc.Conn.Close()
}

func (cc *chaosConn) setSplitUntil(t time.Time) {
	cc.mu.Lock()
	cc.splitUntil = t
	cc.mu.Unlock()
}

// hold keeps what is written until released, then writes it all at once.
func (cc *chaosConn) hold(on bool) {
	cc.mu.Lock()
	cc.holding = on
	cc.mu.Unlock()
	if !on {
		cc.writeMu.Lock()
		defer cc.writeMu.Unlock()
		cc.mu.Lock()
		held := cc.held
		cc.held = nil
		cc.mu.Unlock()
		if len(held) > 0 {
			cc.Conn.Write(held)
		}
		if cc.headLen == 0 && cc.body == 0 {
			cc.flushInjected()
		}
	}
}

// inject writes a frame of our own at the next frame boundary: now if the writer is idle.
func (cc *chaosConn) inject(frame []byte) {
	cc.mu.Lock()
	cc.injected = append(cc.injected, frame)
	cc.mu.Unlock()
	go func() {
		cc.writeMu.Lock()
		defer cc.writeMu.Unlock()
		if cc.headLen == 0 && cc.body == 0 {
			cc.flushInjected()
		}
	}()
}

// flushInjected writes the injected frames; the caller holds writeMu at a frame boundary.
func (cc *chaosConn) flushInjected() error {
	cc.mu.Lock()
	frames := cc.injected
	cc.injected = nil
	cc.mu.Unlock()
	for _, f := range frames {
		if err := cc.emit(f); err != nil {
			return err
		}
	}
	return nil
}

func (cc *chaosConn) Write(p []byte) (int, error) {
	cc.writeMu.Lock()
	defer cc.writeMu.Unlock()
	n := 0
	for n < len(p) {
		if cc.headLen == 0 && cc.body == 0 {
			if err := cc.flushInjected(); err != nil {
				return n, err
			}
		}
		// The bytes up to the end of the current header or body.
		k := len(p) - n
		if cc.body > 0 {
			if uint32(k) > cc.body {
				k = int(cc.body)
			}
		} else if k > 12-cc.headLen {
			k = 12 - cc.headLen
		}
		chunk := p[n : n+k]
		if err := cc.emit(chunk); err != nil {
			return n, err
		}
		n += k
		if cc.body > 0 {
			cc.body -= uint32(k)
			continue
		}
		copy(cc.head[cc.headLen:], chunk)
		cc.headLen += k
		if cc.headLen == 12 {
			cc.headLen = 0
			if cc.head[1] == 0 { // data: the length is the body's
				cc.body = binary.BigEndian.Uint32(cc.head[8:])
			}
		}
	}
	if cc.headLen == 0 && cc.body == 0 {
		if err := cc.flushInjected(); err != nil {
			return n, err
		}
	}
	return n, nil
}

// emit writes, holds back or splits bytes as chaos has set; the caller holds writeMu.
func (cc *chaosConn) emit(p []byte) error {
	cc.mu.Lock()
	if cc.holding {
		cc.held = append(cc.held, p...)
		cc.mu.Unlock()
		return nil
	}
	until := cc.splitUntil
	cc.mu.Unlock()
	for len(p) > 0 && time.Now().Before(until) {
		if _, err := cc.Conn.Write(p[:1]); err != nil {
			return err
		}
		p = p[1:]
		if len(p)%1024 == 0 { // stop promptly when chaos stops
			cc.mu.Lock()
			until = cc.splitUntil
			cc.mu.Unlock()
		}
	}
	if len(p) == 0 {
		return nil
	}
	_, err := cc.Conn.Write(p)
	return err
}

// endAfter ends a fault that lasts d (or until chaos stops) without holding the caller.
func endAfter(d time.Duration, done func(), stopped <-chan struct{}) {
	go func() {
		defer done()
		select {
		case <-time.After(d):
		case <-stopped:
		}
	}()
}
