package main

// standin gorelay plays the bridge client's part as plain Go would: dial the bridge endpoint,
// authenticate, accept the service's streams on a yamux session, answer pings on the control
// stream, and relay every other stream to a local forward proxy (the net/http one from
// goproxy) with io.CopyBuffer. The relay benchmark sets our client beside it.

import (
	"crypto/tls"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"runtime"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

// The read sizes of our client's relay: 4 KiB from the stream, 32 KiB from the proxy.
const (
	streamReadSize = 4 * 1024
	proxyReadSize  = 32 * 1024
)

var (
	streamBufs = sync.Pool{New: func() interface{} { b := make([]byte, streamReadSize); return &b }}
	proxyBufs  = sync.Pool{New: func() interface{} { b := make([]byte, proxyReadSize); return &b }}
)

func runGoRelay(args []string) error {
	fs := flag.NewFlagSet("gorelay", flag.ContinueOnError)
	bridge := fs.String("b", "", "bridge endpoint HOST:PORT")
	token := fs.String("t", "", "authentication token")
	useTLS := fs.Bool("tls", true, "TLS to the bridge endpoint; roots from the system or SSL_CERT_FILE")
	name := fs.String("n", "go-relay", "bridge name")
	if err := fs.Parse(args); err != nil {
		return err
	}
	if *bridge == "" || *token == "" {
		return errors.New("gorelay needs -b and -t")
	}

	proxyLn, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	proxyAddr := proxyLn.Addr().String()
	go serveGoProxy(proxyLn)
	fmt.Printf("listening proxy %s\n", proxyAddr)

	conn, err := dialBridge(*bridge, *useTLS)
	if err != nil {
		return err
	}
	defer conn.Close()
	resp, err := authenticate(conn, Auth{Version: "gorelay", TandrelAuthToken: *token,
		OS: runtime.GOOS, Arch: runtime.GOARCH, BridgeName: *name})
	if err != nil {
		return err
	}

	// The service opens the streams, so this end is yamux's server.
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	session, err := yamux.Server(conn, cfg)
	if err != nil {
		return err
	}
	defer session.Close()
	fmt.Printf("session server %s\n", resp.ServerUuid)
	os.Stdout.Sync()

	control, err := session.AcceptStream()
	if err != nil {
		return fmt.Errorf("control stream: %v", err)
	}
	go answerPings(control, resp.ServerUuid, session)

	for {
		stream, err := session.AcceptStream()
		if err != nil {
			if errors.Is(err, yamux.ErrSessionShutdown) {
				return errors.New("session ended")
			}
			return err
		}
		go relayToProxy(stream, proxyAddr)
	}
}

func dialBridge(addr string, useTLS bool) (net.Conn, error) {
	if !useTLS {
		return net.DialTimeout("tcp", addr, 10*time.Second)
	}
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return nil, err
	}
	dialer := &net.Dialer{Timeout: 10 * time.Second}
	return tls.DialWithDialer(dialer, "tcp", addr, &tls.Config{ServerName: host})
}

// authenticate sends the Auth frame and reads the AuthResp, as the service's readAuth expects.
func authenticate(conn net.Conn, auth Auth) (AuthResp, error) {
	var resp AuthResp
	conn.SetDeadline(time.Now().Add(authTimeout))
	defer conn.SetDeadline(time.Time{})
	if err := writeJSONFrame(conn, auth); err != nil {
		return resp, err
	}
	payload, err := readFrame(conn)
	if err != nil {
		return resp, err
	}
	if err := json.Unmarshal(payload, &resp); err != nil {
		return resp, err
	}
	if !resp.Success {
		return resp, fmt.Errorf("authentication refused: %s", resp.Message)
	}
	return resp, nil
}

// answerPings keeps the control stream alive: every Ping gets a Pong; the end of the control
// stream ends the session, as it does for our client.
func answerPings(stream net.Conn, server UUID, session *yamux.Session) {
	defer session.Close()
	for {
		payload, err := readFrame(stream)
		if err != nil {
			return
		}
		record, err := unpackTyped(payload)
		if err != nil {
			continue
		}
		if ping, ok := record.(Ping); ok {
			pong, err := packTyped(Pong{Sent: ping.Sent, Received: time.Now(), Uuid: server})
			if err != nil {
				return
			}
			if err := writeFrame(stream, pong); err != nil {
				return
			}
		}
	}
}

// Wrappers that hide ReaderFrom and WriterTo, so that io.CopyBuffer really reads with the
// buffer it is given instead of a 32 KiB one of its own or of net.TCPConn's.
type onlyReader struct{ io.Reader }
type onlyWriter struct{ io.Writer }

func copyWith(pool *sync.Pool, dst io.Writer, src io.Reader) error {
	buf := pool.Get().(*[]byte)
	_, err := io.CopyBuffer(onlyWriter{dst}, onlyReader{src}, *buf)
	pool.Put(buf)
	return err
}

// relayToProxy carries one stream to a fresh connection to the local proxy. The end of either
// direction is passed on (FIN on the stream, half-close towards the proxy); an error on the
// stream's side drops the proxy connection, so that nothing waits for a peer that is gone.
func relayToProxy(stream net.Conn, proxyAddr string) {
	defer stream.Close()
	proxy, err := net.Dial("tcp", proxyAddr)
	if err != nil {
		return
	}
	defer proxy.Close()
	back := make(chan struct{})
	go func() {
		copyWith(&proxyBufs, stream, proxy)
		stream.Close()
		close(back)
	}()
	if err := copyWith(&streamBufs, proxy, stream); err != nil {
		proxy.Close()
	} else {
		proxy.(*net.TCPConn).CloseWrite()
	}
	<-back
}
