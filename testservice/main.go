// Stand-in for the Tandrel bridge service, for tests, demos and benchmarks.
//
//	standin codec encode|decode ...      one payload through Go's gob and JSON
//	standin handshake -listen ADDR ...   answers Auth frames
//	standin keepalive -listen ADDR ...   plays the service's side of a control stream
//	standin opener -connect ADDR ...     opens streams in scenarios against an accepting side
//	standin bench -connect ADDR ...      throughput of benchmark streams
//	standin accepter -listen ADDR        a Go accepting side for benchmark baselines
//	standin app -listen ADDR [-cert -key] web pages for the proxy tests
//	standin gencert -dir DIR             a test certificate authority and server certificate
//	standin serve [-listen -ingress ...] the whole cloud side: bridge endpoint, ingress, admin HTTP
//	standin serve -chaos SEED [-chaos-rate R] [-chaos-kinds K,...] [-chaos-paused]
//	                                     the same, injecting faults into live bridges at random
//	standin soakload -ingress ADDR -app ADDR -seconds N -concurrency C
//	                                     checked transfers through the ingress; counts losses
//	standin goproxy -listen ADDR         a forward proxy on Go's net/http, the reference for ours
//	standin proxydiff -ours ADDR [-case NAME] [-v]
//	                                     the same requests through ours and the Go proxy, compared
//	standin gorelay -b ADDR -t TOKEN [-tls=false]
//	                                     the client's relay in plain Go, the reference for ours
//	standin sink -listen ADDR            raw TCP discard, send and echo endpoints for the relay benchmark
//	standin browsertest -bridge-binary PATH -out DIR
//	                                     headless Chromium through the service, the bridge and its proxy
package main

import (
	"flag"
	"fmt"
	"net"
	"os"
)

// listenAndAnnounce listens on addr and prints "listening HOST:PORT", which the tests wait for.
func listenAndAnnounce(addr string) (net.Listener, error) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()
	return ln, nil
}

// listenFromArgs is listenAndAnnounce for the modes whose only flag is -listen.
func listenFromArgs(mode string, args []string) (net.Listener, error) {
	fs := flag.NewFlagSet(mode, flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address")
	if err := fs.Parse(args); err != nil {
		return nil, err
	}
	return listenAndAnnounce(*listen)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: standin codec|handshake|keepalive|serve ...")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "codec":
		err = runCodec(os.Args[2:])
	case "handshake":
		err = runHandshake(os.Args[2:])
	case "keepalive":
		err = runKeepalive(os.Args[2:])
	case "opener":
		err = runOpener(os.Args[2:])
	case "bench":
		err = runBench(os.Args[2:])
	case "accepter":
		err = runAccepter(os.Args[2:])
	case "app":
		err = runApp(os.Args[2:])
	case "gencert":
		err = runGenCert(os.Args[2:])
	case "serve":
		err = runServe(os.Args[2:])
	case "soakload":
		err = runSoakLoad(os.Args[2:])
	case "goproxy":
		err = runGoProxy(os.Args[2:])
	case "proxydiff":
		err = runProxyDiff(os.Args[2:])
	case "gorelay":
		err = runGoRelay(os.Args[2:])
	case "sink":
		err = runSink(os.Args[2:])
	case "browsertest":
		os.Exit(runBrowserTest(os.Args[2:]))
	default:
		err = fmt.Errorf("unknown mode %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "standin:", err)
		os.Exit(1)
	}
}
